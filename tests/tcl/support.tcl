# Helpers shared by the suites: a small domain snapshot in a temporary directory (manifest,
# firmware tree with the POST record), the package loaded against it, and its log.
package require tcltest 2
namespace import ::tcltest::*

# The library takes its locale from the environment: pin it, so the system error texts in
# the log read the same on every machine.
set ::env(LC_ALL) C

namespace eval ::dom {
    variable root ""
    variable log ""
    variable sysinfo {}     ;# key -> answer
    variable fails {}       ;# key -> errno name
    variable time 1767225600
    variable processors ""  ;# JSON text of the manifest's "processors", "" for none
    variable seq 0
}

# The identity of the supported platform.
proc ::dom::identity {} {
    return {
        hostname tcl-domain-b
        machine zephr1
        platform QRVX,Corvane-Frame-9000
        sysname UNIX_SV
        release 5.8
        version Generic_tcl
        architecture zarv9
        hw_serial 2170000002
    }
}

# A fresh snapshot directory with the supported identity and a pinned clock.
proc ::dom::create {} {
    variable root
    variable log
    variable sysinfo
    variable fails
    variable time
    variable seq
    variable processors
    set tmp [expr {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne "" ? $::env(TMPDIR) : "/tmp"}]
    set root [file join $tmp "tallyd-tcl-[pid]-[incr seq]"]
    file delete -force $root
    file mkdir [file join $root dev] [file join $root etc]
    # The disk and tape directories, empty: a domain without disks or tapes.
    file mkdir [file join $root dev rdsk] [file join $root dev rmt]
    set log [file join $root agent.log]
    set sysinfo [identity]
    set fails {}
    set time 1767225600
    set processors ""
    write_manifest
    kernel_tree {{"name": "QRVX,Corvane-Frame-9000", "driver": "root", "instance": 0}}
    return $root
}

# The kernel device tree: `tree` is the root node in the devinfo JSON form (docs/snapshot.md);
# `extra` adds members to the device description, such as "open_errno".
proc ::dom::kernel_tree {tree {extra ""}} {
    variable root
    set dir [file join $root devices pseudo]
    file mkdir $dir
    set f [open [file join $dir devinfo@0:devinfo] w]
    puts $f "{\"kind\": \"devinfo\", [expr {$extra ne "" ? "$extra, " : ""}]\"tree\": $tree}"
    close $f
}

proc ::dom::cleanup {} {
    variable root
    if {$root ne ""} { file delete -force $root }
}

proc ::dom::json_string {text} {
    set map [list \\ \\\\ \" \\\" \n \\n \r \\r \t \\t]
    return "\"[string map $map $text]\""
}

# Rewrites snapshot.json from the current answers; the library notices the change.
proc ::dom::write_manifest {} {
    variable root
    variable sysinfo
    variable fails
    variable time
    variable processors
    set items {}
    dict for {key value} $sysinfo {
        if {[dict exists $fails $key]} continue
        lappend items "[json_string $key]: [json_string $value]"
    }
    dict for {key name} $fails {
        lappend items "[json_string $key]: {\"errno\": [json_string $name]}"
    }
    set text "{\n  \"sysinfo\": {[join $items {, }]}"
    if {$time ne ""} { append text ",\n  \"time\": $time" }
    if {$processors ne ""} { append text ",\n  \"processors\": $processors" }
    append text "\n}\n"
    # A new file renamed over the old one: the library knows the manifest by its file.
    set f [open [file join $root snapshot.json.new] w]
    puts -nonewline $f $text
    close $f
    file rename -force [file join $root snapshot.json.new] [file join $root snapshot.json]
}

# One sysinfo answer; "" as value leaves the key out (the request then fails).
proc ::dom::sysinfo {key value} {
    variable sysinfo
    variable fails
    dict unset fails $key
    if {$value eq ""} {
        dict unset sysinfo $key
    } else {
        dict set sysinfo $key $value
    }
    write_manifest
}

proc ::dom::sysinfo_fails {key {errno EINVAL}} {
    variable fails
    dict set fails $key $errno
    write_manifest
}

# The manifest's processors as JSON text ({"0": {"state": "online", ...}}); "" for none.
proc ::dom::processors {json} {
    variable processors
    set processors $json
    write_manifest
}

# Pins the clock to `seconds`; "" lets the real clock answer.
proc ::dom::clock {seconds} {
    variable time
    set time $seconds
    write_manifest
}

# One board entry of the POST record: ten 16-bit words, each a string of four hex digits
# (one per component code, component 0 last). Unnamed words are all "Not Present" (2).
proc ::dom::board {args} {
    set words {status 0022 procs 2222 zat 0222 hul 2222 vog 2222 rimlane 0022
               ioctrls 0022 slots0 2222 slots1 2222 memgroups 2222}
    foreach {key value} $args { dict set words $key $value }
    return [dict values $words]
}

# A board that is all zero: code 0 and no component worth a node.
proc ::dom::empty_board {} {
    return {0000 0000 0000 0000 0000 0000 0000 0000 0000 0000}
}

# The POST hand-off record as a DTS byte string: the magic text, 68 unread bytes, then the
# sixteen board entries. `boards` maps board numbers to entries; the rest are empty.
proc ::dom::post_record {boards} {
    set bytes {}
    binary scan "BVPOST_2ZFW\0" H* magic
    foreach {h l} [split $magic ""] { lappend bytes $h$l }
    for {set i 0} {$i < 68} {incr i} { lappend bytes 00 }
    for {set b 0} {$b < 16} {incr b} {
        set entry [expr {[dict exists $boards $b] ? [dict get $boards $b] : [empty_board]}]
        foreach word $entry {
            lappend bytes [string range $word 0 1] [string range $word 2 3]
        }
    }
    return "\[[join $bytes { }]\]"
}

# Compiles a firmware tree into the snapshot and makes /dev/bootnode answer from it.
proc ::dom::firmware {dts} {
    variable root
    set src [file join $root bootnode.dts]
    set f [open $src w]
    puts $f $dts
    close $f
    exec $::env(TALLYD_DTC) -q -E no-name_properties -I dts -O dtb \
        -o [file join $root dev bootnode.dtb] $src
    set f [open [file join $root dev bootnode] w]
    puts $f {{"kind": "bootnode", "dtb": "bootnode.dtb"}}
    close $f
}

# The small domain most suites use:
#   board 0  Good (8), its memory unit Good with one 512 MB group: eight 64 MB modules
#   board 3  Failed (3): POST saw it, the firmware does not show it
#   board 5  Unused (0), but processor 1 Failed: an inactive placeholder board
#   board 6  Not in Domain (6): no node
# Every other board is empty and gets no node.
proc ::dom::small_firmware {} {
    set record [post_record [dict create \
        0 [board status 0088 zat 0888 hul 8888 vog 8888 rimlane 0088 memgroups 2228] \
        3 [board status 0023] \
        5 [board status 0020 procs 2232] \
        6 [board status 0026]]]
    firmware [string map [list @RECORD@ $record] {
/dts-v1/;
/ {
    name = "QRVX,Corvane-Frame-9000";
    banner-name = "Corvane Frame 9000 (test domain)";
    clock-frequency = <100000000>;
    handoff {
        name = "post-handoff";
        post-to-zfw = @RECORD@;
    };
    mem-unit@0 {
        name = "mem-unit";
        board# = <0>;
        size = <0x20000000 0 0 0>;
    };
};
}]
}

# Points the library at the domain (it reads the root when first needed) and loads it.
proc ::dom::load {} {
    variable root
    variable log
    set ::env(TALLYD_ROOT) $root
    set ::env(TALLYD_LOG) $log
    package require tallydzephr1D
}

# Every line the library logged so far.
proc ::dom::log_text {} {
    variable log
    if {![file exists $log]} { return "" }
    return [read_file $log]
}

proc ::dom::clear_log {} {
    variable log
    close [open $log w]
}

# Result code and result of a command, as a two-element list.
proc ::dom::run {args} {
    set rc [catch {uplevel #0 $args} result]
    return [list $rc $result]
}

# A walk reply cut into one list per node of `width` elements.
proc ::dom::groups {reply width} {
    set out {}
    for {set i 0} {$i < [llength $reply]} {incr i $width} {
        lappend out [lrange $reply $i [expr {$i + $width - 1}]]
    }
    return $out
}

proc ::dom::read_file {path} {
    set f [open $path r]
    set text [read $f]
    close $f
    return $text
}

# Initialises the package once more, in a new interpreter (as an agent reloading it would),
# and returns that interpreter.
proc ::dom::reinit {} {
    variable seq
    set child [interp create agent[incr seq]]
    $child eval [package ifneeded tallydzephr1D [package present tallydzephr1D]]
    return $child
}

# The lines logged at level "error" since the log was last cleared.
proc ::dom::log_errors {} {
    set out ""
    foreach line [split [log_text] \n] {
        if {[string match {\[error\] *} $line]} { append out $line \n }
    }
    return $out
}
