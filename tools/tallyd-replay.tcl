# tallyd-show --replay: steps a working copy from one snapshot to the next the way the
# target host would change, so that one loaded library samples the sequence as an agent
# on that host would. The library remembers file times (the instance table, the disk
# directory, the slots' attachment points) and reads some things only when they move, so
# the times of the working copy are set by the replay, explicitly:
#
#  - the first step copies the first snapshot with its own modification times;
#  - every later step has its own second, one past the newest time in the working copy;
#    a file whose content it changes, a file or directory it adds, and a directory whose
#    entries it adds, removes or replaces get that second; everything else keeps its time;
#  - the slots' attachment points are not copied by time: when the firmware differs, the
#    files of the boards whose firmware differs get the step's second, or all of them when
#    the difference lies outside the boards (or a tree cannot be read).
#
# Uses tallyd-check.tcl (the compiled-tree reader and the link resolver) and tallyd-json.tcl.

namespace eval ::replay {
    variable slot_prefix devices/pseudo/dr@0:slot
    variable slots 16
    # The POST record: magic text and bytes not read, then one entry per board position.
    variable post_header 80
    variable post_entry 20
}

proc ::replay::read_bytes {path} {
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

# Every entry below `root`, links not followed: relative path -> {type mtime}. The root
# itself is ".".
proc ::replay::entries {root {dir ""} {into {}}} {
    if {$dir eq ""} {
        file lstat $root st
        dict set into . [list $st(type) $st(mtime)]
    }
    set real [expr {$dir eq "" ? $root : "$root/$dir"}]
    foreach name [lsort [glob -nocomplain -tails -directory $real * .*]] {
        if {$name in {. ..}} continue
        set rel [expr {$dir eq "" ? $name : "$dir/$name"}]
        file lstat "$root/$rel" st
        dict set into $rel [list $st(type) $st(mtime)]
        if {$st(type) eq "directory"} { set into [entries $root $rel $into] }
    }
    return $into
}

proc ::replay::parent {rel} {
    set at [string last / $rel]
    return [expr {$at < 0 ? "." : [string range $rel 0 [expr {$at - 1}]]}]
}

# The firmware a snapshot shows: the firmware device's description and the bytes of the
# compiled tree it names ("" for what is missing), read as the library opens them.
proc ::replay::firmware {root} {
    set ::check::root $root
    set dev [::check::resolve dev/bootnode]
    if {$dev eq "" || ![file isfile $dev]} { return [list "" ""] }
    set tree ""
    catch {
        set name [tjson::text [dict get [tjson::members [tjson::parse_file $dev]] dtb]]
        set dir [::check::relative [file dirname $dev]]
        set dtb [::check::resolve [expr {[string index $name 0] eq "/" ? $name : "$dir/$name"}]]
        if {$dtb ne "" && [file isfile $dtb]} { set tree [read_bytes $dtb] }
    }
    return [list [read_bytes $dev] $tree]
}

# A compiled firmware tree by board: board number -> its properties in tree order (a
# node belongs to the board its nearest "board#" names; the POST record is split into
# its board entries). What belongs to no board is under "none".
proc ::replay::by_board {data} {
    variable post_header
    variable post_entry
    variable slots
    set props [::check::fdt_properties $data]
    set owner {}
    foreach prop $props {
        lassign $prop node name value
        if {$name eq "board#" && [binary scan $value Iu board] == 1} { dict set owner $node $board }
    }
    set out {}
    foreach prop $props {
        lassign $prop node name value
        if {$name eq "post-to-zfw" && [string length $value] >= $post_header + $slots * $post_entry} {
            set end [expr {$post_header + $slots * $post_entry}]
            dict lappend out none [list $node $name [string range $value 0 $post_header-1] \
                                       [string range $value $end end]]
            for {set i 0} {$i < $slots} {incr i} {
                set at [expr {$post_header + $i * $post_entry}]
                set last [expr {$at + $post_entry - 1}]
                dict lappend out $i [list $node $name [string range $value $at $last]]
            }
            continue
        }
        set board none
        for {set n $node} {1} {set n [string range $n 0 [string last / $n]-1]} {
            if {$n eq ""} { set n / }
            if {[dict exists $owner $n]} { set board [dict get $owner $n]; break }
            if {$n eq "/"} break
        }
        dict lappend out $board $prop
    }
    return $out
}

# The boards whose firmware differs between two `firmware` readings, in order; "all"
# when a difference cannot be put on a board.
proc ::replay::changed_boards {old new} {
    if {$old eq $new} { return {} }
    if {[lindex $old 0] ne [lindex $new 0]} { return all }
    if {[catch {list [by_board [lindex $old 1]] [by_board [lindex $new 1]]} both]} { return all }
    lassign $both a b
    set boards {}
    foreach key [lsort -unique [concat [dict keys $a] [dict keys $b]]] {
        set x [expr {[dict exists $a $key] ? [dict get $a $key] : {}}]
        set y [expr {[dict exists $b $key] ? [dict get $b $key] : {}}]
        if {$x eq $y} continue
        if {![string is entier -strict $key]} { return all }
        lappend boards $key
    }
    # The bytes differ but every board reads the same (nodes of two boards reordered).
    if {![llength $boards]} { return all }
    return [lsort -integer $boards]
}

proc ::replay::slot_of {rel} {
    variable slot_prefix
    variable slots
    if {[string first $slot_prefix $rel] != 0} { return "" }
    set n [string range $rel [string length $slot_prefix] end]
    if {![regexp {^(0|[1-9][0-9]?)$} $n] || $n >= $slots} { return "" }
    return $n
}

# Writes `data` into an existing or a new file, in place (so that its directory's entries
# do not change), with the permissions of `from`.
proc ::replay::write_file {path data from} {
    # A copy made read-only (as its snapshot's file is) is rewritten all the same.
    if {[file exists $path]} { file attributes $path -permissions u+w }
    set f [open $path {WRONLY CREAT TRUNC}]
    fconfigure $f -translation binary
    puts -nonewline $f $data
    close $f
    file attributes $path -permissions [file attributes $from -permissions]
}

# Makes the working copy `work` show the snapshot `src`. The first step (`first` set)
# copies it with its times. Returns the step's record: the files changed, new and gone
# (relative paths), and, when the firmware differs, the boards it differs on ("all" when
# it cannot tell) and the slots whose attachment points were moved.
proc ::replay::step {work src first} {
    variable slot_prefix
    set old [entries $work]
    set next [entries $src]
    set time 0
    dict for {rel entry} $old {
        lassign $entry type mtime
        if {$type ne "link" && $mtime >= $time} { set time [expr {$mtime + 1}] }
    }
    set boards [expr {$first ? {} : [changed_boards [firmware $work] [firmware $src]]}]
    set changed {}
    set new {}
    set gone {}
    set touched {}   ;# directories whose entries change
    set timed {}     ;# files that get the step's second

    # What is gone, or is no longer of the same type: removed with all below it.
    set removed {}
    dict for {rel entry} $old {
        if {$rel eq "."} continue
        if {[dict exists $next $rel] && [lindex [dict get $next $rel] 0] eq [lindex $entry 0]} continue
        if {[lsearch -exact $removed [parent $rel]] >= 0} { lappend removed $rel; continue }
        file delete -force "$work/$rel"
        lappend removed $rel
        dict set touched [parent $rel] 1
        if {![dict exists $next $rel]} { lappend gone $rel }
    }

    # What is new or different, parents before their entries.
    dict for {rel entry} $next {
        if {$rel eq "."} continue
        lassign $entry type mtime
        set to "$work/$rel"
        set from "$src/$rel"
        if {[dict exists $old $rel] && $rel ni $removed} {
            switch -- $type {
                file {
                    set data [read_bytes $from]
                    if {[read_bytes $to] eq $data} {
                        file attributes $to -permissions [file attributes $from -permissions]
                        continue
                    }
                    write_file $to $data $from
                    lappend changed $rel
                    if {[slot_of $rel] eq ""} { lappend timed $rel }
                }
                link {
                    if {[file readlink $to] eq [file readlink $from]} continue
                    file delete $to
                    file copy $from $to
                    lappend changed $rel
                    dict set touched [parent $rel] 1
                }
            }
            continue
        }
        switch -- $type {
            directory { file mkdir $to }
            file { write_file $to [read_bytes $from] $from }
            link { file copy $from $to }
            default { error "$from is a $type, which a snapshot cannot hold" }
        }
        if {$first} {
            if {$type ne "link"} { file mtime $to $mtime }
        } else {
            if {$type ne "link"} { lappend timed $rel }
            if {[dict exists $old $rel]} { lappend changed $rel } else { lappend new $rel }
            if {$type eq "directory"} { dict set touched $rel 1 }
        }
        dict set touched [parent $rel] 1
    }

    # The attachment points of the boards whose firmware differs. The slots moved are
    # these and those whose file is new: either makes the library read the firmware again.
    if {$boards ne ""} {
        dict for {rel entry} $next {
            set slot [slot_of $rel]
            if {$slot eq "" || [lindex $entry 0] ne "file"} continue
            if {$boards eq "all" || $slot in $boards} { lappend timed $rel }
        }
    }
    set moved {}
    foreach rel $timed {
        if {[slot_of $rel] ne ""} { lappend moved [slot_of $rel] }
    }
    set moved [lsort -integer -unique $moved]

    # Times: the step's second where something changed, the old time everywhere else
    # (writing a slot's file in place must not move it; creating an entry moved its
    # directory to the real clock).
    dict for {rel entry} $next {
        lassign $entry type mtime
        if {$type eq "link"} continue
        set to [expr {$rel eq "." ? $work : "$work/$rel"}]
        if {$first} {
            if {$type eq "directory"} { file mtime $to $mtime }
        } elseif {$rel in $timed || ($type eq "directory" && [dict exists $touched $rel])} {
            file mtime $to $time
        } elseif {[dict exists $old $rel]} {
            file mtime $to [lindex [dict get $old $rel] 1]
        }
    }
    return [dict create changed $changed new $new gone $gone boards $boards slots_moved $moved \
                time [expr {$first ? "" : $time}]]
}
