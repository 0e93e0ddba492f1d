# tallyd-show --check: validates a domain snapshot the way the library will read it and
# says what to fix. Every file of the snapshot is matched against the table of file kinds
# below; each kind names the check that reads it; then the files are checked against each
# other (cross_check). A problem is "error" when the library will fail or misread a file,
# "warning" when every query answers but a device is quietly lost or changed, "note" when
# the library will not read the file at all (yet) or something deserves a look.

namespace eval ::check {
    variable root ""
    variable problems {}
    variable read {}        ;# relative paths the library reads (set by the checks)
    # Platforms this library supports (the first query refuses any other).
    variable platforms {QRVX,Corvane-Frame-9000}
    variable sysinfo_keys {sysname hostname release version machine architecture hw_serial platform}
    variable errnos {EPERM ENOENT EINTR EIO ENXIO EAGAIN ENOMEM EACCES EFAULT EBUSY ENODEV
                     ENOTDIR EINVAL ENOTTY ENOSYS ETIMEDOUT EROFS ENOSPC EOVERFLOW
                     EADDRNOTAVAIL EAFNOSUPPORT EMFILE ENOBUFS ENETDOWN EPROTO ENOSTR}
    variable requests {BNODENEXT BNODECHILD BNODEGETPROP BNODENXTPROP BNODEGETCONS}
    variable post_magic "BVPOST_2ZFW\0"
    variable post_size 400
    variable dtc_command {dtc -q -E no-name_properties -I dts -O dtb -o @DTB@ @DTS@}

    # Files by path (glob on the path relative to the root, first match wins): the check
    # that reads it, or "unread" with what the file is. Device node files are told apart
    # by their content first (see device_kinds).
    variable file_kinds {
        snapshot.json              {check manifest}
        etc/hcphostname            {check hcphostname}
        etc/hosts                  {check hosts}
        etc/path_to_inst           {check path_to_inst}
        devices/pseudo/dr@0:slot*  {check slot_file}
        etc/name_to_major          {read "the driver major numbers"}
        dev/kmem                   {unread "the kernel memory image (only the exported kernel-memory operations read it)"}
        dev/ksyms                  {unread "the kernel symbols (only the exported kernel-memory operations read them)"}
        dev/rdsk/*                 {read "a disk device link"}
        dev/rmt/*                  {read "a tape device link"}
        *.dts                      {check dts_source}
    }

    # Device node kinds: where the library opens one (glob on the relative path; "" for
    # nowhere yet), its members with their types, and the check of the whole description.
    # Members every kind understands are in common_members. The kinds whose faults only
    # lose a device (the query goes on) have a `schema` instead: see schema_faults.
    variable common_members {kind text open_errno errno eagain_count count node text}
    variable device_kinds {
        bootnode {path dev/bootnode members {dtb text console byte fail_request request
                                             fail_after count} check bootnode}
        disk     {path devices/* schema {dkinfo {obj lenient {
                      cname {text 16} ctype {int 0 65535} cnum {int 0 65535}
                      addr {int 0 4294967295} space {int 0 4294967295} dname {text 16}
                      unit {int 0 4294967295}}}} check ""}
        tape     {path devices/* schema {mtget {obj lenient {type {int -32768 32767}
                                                          flags {int 0 65535}}}
                                         drive_name {text 63}} check ""}
        devinfo  {path devices/pseudo/devinfo@0:devinfo members {tree any} check devinfo}
        dlpi     {path dev/* schema {address hexaddr attach answer phys_addr answer
                                     ppa {ppa {address hexaddr attach answer phys_addr answer}}}
                  check ""}
    }
    # How a data-link answer may be switched: every member is checked, an unknown one too.
    variable dlpi_answer {primitive primitive correct_primitive {int 0 4294967295}
        dl_errno {int 0 4294967295} unix_errno errword addr_length {int 0 4294967295}
        addr_offset {int 0 4294967295} reply_bytes {int 0 65536} no_answer bool
        putmsg_errno errno getmsg_errno errno}
    # What a disk, tape or data-link device whose description the library refuses costs.
    variable lost_by_kind {
        disk "the disk is left out of the disk table"
        tape "its drive is shown with no tape loaded and of unknown model"
        dlpi "its interfaces get no hardware address"
    }
    variable verbose 0
    variable kernel {}          ;# the kernel tree's nodes (kernel_nodes), when it is valid
    variable kernel_ok 0
    variable pti {}             ;# path -> {instance driver line} of etc/path_to_inst
    variable pti_state ""       ;# "read" once etc/path_to_inst was read
    variable devices {}         ;# rel -> members of every device description
    variable manifest_info {}   ;# interfaces, volmgt of the manifest
    variable texts {}           ;# rel -> text, for the lines of findings
}

proc ::check::problem {file severity message {place {}} {hint ""}} {
    variable problems
    lassign $place line column
    lappend problems [list $file $severity $message [list $line $column] $hint]
}
proc ::check::reported {file} {
    variable problems
    return [expr {[lsearch -exact -index 0 $problems $file] >= 0}]
}
proc ::check::error {file message {place {}} {hint ""}} { problem $file error $message $place $hint }
proc ::check::warning {file message {place {}} {hint ""}} { problem $file warning $message $place $hint }
proc ::check::note {file message {place {}} {hint ""}} { problem $file note $message $place $hint }

# `verbose`: also the notes that only say a file is not read because another one stands
# for it (a firmware source beside its compiled tree).
proc check_snapshot {dir {verbose 0}} {
    set ::check::root [file normalize $dir]
    set ::check::problems {}
    set ::check::read {}
    set ::check::verbose $verbose
    foreach var {kernel pti devices manifest_info texts} { set ::check::$var {} }
    set ::check::kernel_ok 0
    set ::check::pti_state ""
    if {![file isdirectory $dir]} {
        ::check::error $dir "not a directory"
        return $::check::problems
    }
    ::check::run
    # By file, each file's errors first, then its warnings, then its notes, each in the
    # order found (the sorts are stable).
    set rank {error 0 warning 1 note 2}
    set keyed [lmap p $::check::problems { list [dict get $rank [lindex $p 1]] $p }]
    set sorted [lmap k [lsort -integer -index 0 $keyed] { lindex $k 1 }]
    return [lsort -index 0 $sorted]
}

# An error or a warning: what `--check` exits 1 for. Notes alone leave it at 0.
proc has_errors {problems} {
    foreach p $problems { if {[lindex $p 1] in {error warning}} { return 1 } }
    return 0
}

proc print_problems {dir problems} {
    set count {error 0 warning 0 note 0}
    foreach p $problems {
        lassign $p file severity message place hint
        dict incr count $severity
        lassign $place line column
        set where $file
        if {$line ne ""} { append where :$line }
        if {$line ne "" && $column ne ""} { append where :$column }
        puts "$where: [expr {$severity eq "error" ? "" : "$severity: "}]$message"
        if {$hint ne ""} { puts "    fix: $hint" }
    }
    set words {}
    foreach {severity one} {error error warning warning note note} {
        set n [dict get $count $severity]
        lappend words [expr {$n == 1 ? "1 $one" : "$n ${one}s"}]
    }
    if {[dict get $count error] + [dict get $count warning] == 0} {
        puts "$dir: no problems, [lindex $words 2]"
    } else {
        puts "$dir: [join $words {, }]"
    }
}

proc json_problems {dir problems} {
    set list {}
    foreach p $problems {
        lassign $p file severity message place hint
        set members [list file [tjson::str $file]]
        foreach value $place name {line column} {
            lappend members $name [expr {$value eq "" ? [tjson::null] : [tjson::num $value]}]
        }
        lappend members severity [tjson::str $severity] message [tjson::str $message] \
            hint [expr {$hint eq "" ? [tjson::null] : [tjson::str $hint]}]
        lappend list [tjson::obj $members]
    }
    return [tjson::obj [list snapshot [tjson::str $dir] problems [tjson::arr $list]]]
}

# A JSON reader's complaint split into {line column} and the rest.
proc ::check::json_place {message} {
    if {[regexp {^line ([0-9]+), column ([0-9]+): (.*)$} $message -> line column rest]} {
        return [list [list $line $column] $rest]
    }
    return [list {} $message]
}

# Why a file cannot be read, as the system says it ("permission denied"), from a failed
# open or read.
proc ::check::read_failure {message options} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} { return [string tolower [lindex $code 2]] }
    return $message
}

# --- paths inside the snapshot ---

# The real path of a target path: links are followed inside the root as the library
# follows them (an absolute link starts at the root, ".." stops at the root). "" when a
# component is missing or the links loop.
proc ::check::resolve {target} {
    variable root
    set done {}
    set todo [file split [string trimleft $target /]]
    set hops 0
    while {[llength $todo]} {
        set todo [lassign $todo part]
        if {$part in {. ""}} continue
        if {$part eq ".."} { set done [lrange $done 0 end-1]; continue }
        set real [file join $root {*}$done $part]
        if {[catch {file lstat $real st}]} { return "" }
        if {$st(type) eq "link"} {
            if {[incr hops] > 40} { return "" }
            set text [file readlink $real]
            if {[string index $text 0] eq "/"} { set done {} }
            set todo [concat [file split [string trimleft $text /]] $todo]
            continue
        }
        lappend done $part
    }
    return [file join $root {*}$done]
}

# The path relative to the root of a real path inside it.
proc ::check::relative {real} {
    variable root
    if {$real eq $root} { return . }
    return [string range $real [string length $root/] end]
}

# Every entry below the root, links not followed, in name order.
proc ::check::entries {{dir ""}} {
    variable root
    set out {}
    set real [expr {$dir eq "" ? $root : [file join $root $dir]}]
    foreach name [lsort [glob -nocomplain -tails -directory $real * .*]] {
        if {$name in {. ..}} continue
        set rel [expr {$dir eq "" ? $name : "$dir/$name"}]
        file lstat [file join $root $rel] st
        if {$st(type) eq "directory"} {
            lappend out {*}[entries $rel]
        } else {
            lappend out $rel
        }
    }
    return $out
}

proc ::check::read_bytes {real} {
    set f [open $real rb]
    set data [read $f]
    close $f
    return $data
}

# The text of a snapshot file (as UTF-8), read once per check: for the lines of findings.
proc ::check::text_of {rel} {
    variable texts
    if {![dict exists $texts $rel]} {
        set text ""
        catch { set text [encoding convertfrom utf-8 [read_bytes [file join $::check::root $rel]]] }
        dict set texts $rel $text
    }
    return [dict get $texts $rel]
}

# {line column} of a character offset into a text.
proc ::check::place_of {text offset} {
    set before [string range $text 0 [expr {$offset - 1}]]
    return [list [expr {[regexp -all \n $before] + 1}] [expr {$offset - [string last \n $before]}]]
}

# Where a JSON member is written: `keys` is its path of names, each looked for after the
# one before (which finds it in any description written by hand). {} when not found.
proc ::check::member_place {rel keys {from 0}} {
    set text [text_of $rel]
    set at $from
    foreach key $keys {
        set pattern "\"[regsub -all {[][\\^$.|?*+(){}]} $key {\\&}]\"\[ \t\r\n\]*:"
        if {![regexp -indices -start $at $pattern $text match]} { return {} }
        set at [lindex $match 0]
    }
    return [place_of $text $at]
}

# The offsets of the "{" of every JSON object of a text, in document order.
proc ::check::object_offsets {text} {
    set out {}
    foreach m [regexp -all -inline -indices {"(?:[^"\\]|\\.)*"|\{} $text] {
        if {[string index $text [lindex $m 0]] eq "\{"} { lappend out [lindex $m 0] }
    }
    return $out
}

# How many objects a parsed value holds, itself included: document order counts them so.
proc ::check::objects_in {value} {
    set n 0
    switch -- [tjson::tag $value] {
        obj {
            set n 1
            foreach {key item} [tjson::members $value] { incr n [objects_in $item] }
        }
        arr { foreach item [tjson::text $value] { incr n [objects_in $item] } }
    }
    return $n
}

# The kernel tree's nodes below the root, in document order: dicts of path (the kernel's
# /name@addr/... path), name, binding, driver, instance, attached and offset (of the
# node's "{" in the file, or "").
proc ::check::kernel_nodes {tree offsets} {
    set index 0
    set out {}
    kernel_walk $tree "" 1 $offsets index out
    return $out
}

proc ::check::kernel_walk {node parent top offsets indexVar outVar} {
    upvar 1 $indexVar index $outVar out
    set m [tjson::members $node]
    set offset [lindex $offsets $index]
    incr index
    set name [tjson::text [dict get $m name]]
    set get {{key default} {
        upvar 1 m m
        expr {[dict exists $m $key] && [tjson::tag [dict get $m $key]] ne "null"
              ? [tjson::text [dict get $m $key]] : $default}
    }}
    set addr [apply $get addr ""]
    set driver [apply $get driver ""]
    set path [expr {$top ? "" : "$parent/[expr {$addr eq "" ? $name : "$name@$addr"}]"}]
    if {!$top} {
        set binding [apply $get binding $name]
        lappend out [dict create path $path name $name binding $binding driver $driver \
                         names [lsort -unique [list $binding $driver]] instance [apply $get instance -1] \
                         attached [apply $get attached [expr {$driver ne ""}]] offset $offset]
    }
    dict for {key item} $m {
        if {$key eq "children"} {
            foreach child [tjson::text $item] { kernel_walk $child $path 0 $offsets index out }
        } else {
            incr index [objects_in $item]
        }
    }
}

# The description of a device node file ({kind ...} members as parsed JSON), or "" for
# an ordinary file. Files that start like JSON but do not parse are reported: the library
# takes them for ordinary files, which is hardly what their author meant.
proc ::check::device_description {rel real} {
    if {![file isfile $real] || [file size $real] < 2 || [file size $real] > 16 * 1024 * 1024} {
        return ""
    }
    set f [open $real rb]
    set head [read $f 64]
    close $f
    if {![regexp {^[ \t\n\r]*\{} $head]} { return "" }
    if {[catch {tjson::parse_file $real} value]} {
        lassign [json_place $value] place value
        error $rel "starts like a device description but is not valid JSON ($value): the\
                    library takes it for an ordinary file" $place
        return ""
    }
    if {[tjson::tag $value] ne "obj"} { return "" }
    set members [tjson::members $value]
    if {![dict exists $members kind]} { return "" }
    if {[tjson::tag [dict get $members kind]] ne "str"} {
        error $rel "\"kind\" is not a text: the library takes this for an ordinary file"
        return ""
    }
    return $members
}

# --- the walk ---

proc ::check::run {} {
    variable root
    variable file_kinds
    variable read
    set size_limit [expr {16 * 1024 * 1024}]
    set all [entries]
    if {[file isdirectory [file join $root snapshot.json]]} {
        error snapshot.json "cannot be read: is a directory: every sysinfo request fails, so\
                             the first query ends with \"can't get machine\""
    } elseif {"snapshot.json" ni $all} {
        error snapshot.json "missing: every sysinfo request fails, so the first query ends\
                             with \"can't get machine\""
    }
    if {"devices/pseudo/devinfo@0:devinfo" ni $all} {
        error devices/pseudo/devinfo@0:devinfo "missing: there is no kernel device tree, so the\
                                                first query ends with \"di_init fails\""
    }
    if {"dev/bootnode" ni $all} {
        error dev/bootnode "missing: there is no firmware device, so the first query ends\
                            with \"openeepr device open failed\""
    }
    # Device files first: they say which other files (their trees) are read.
    set plain {}
    foreach rel $all {
        set real [file join $root $rel]
        file lstat $real st
        if {$st(type) eq "link"} {
            check_link $rel
            continue
        }
        if {$st(type) ne "file"} {
            set what [dict get {fifo "a FIFO" socket "a socket"
                characterSpecial "a character device" blockSpecial "a block device"} $st(type)]
            unopened_file $rel "$what, not a regular file" EIO "replace it by a regular file"
            continue
        }
        if {$st(size) > $size_limit} {
            unopened_file $rel "larger than the 16 MiB the library reads" EFBIG \
                "copy it again from the host (the library reads no file larger)"
            continue
        }
        # The manifest is read as the manifest, whatever it holds.
        if {[catch {
            set desc [expr {$rel eq "snapshot.json" ? "" : [device_description $rel $real]}]
            if {$desc ne ""} { check_device $rel $desc } else { lappend plain $rel }
        } message options]} {
            error $rel "cannot be read: [read_failure $message $options]"
        }
    }
    foreach rel $plain {
        set kind ""
        foreach {pattern k} $file_kinds {
            if {[string match $pattern $rel]} { set kind $k; break }
        }
        if {[lindex $kind 0] eq "check"} {
            if {[catch {check_[lindex $kind 1] $rel} message options]} {
                error $rel "cannot be read: [read_failure $message $options]"
            }
        } elseif {[lindex $kind 0] eq "read"} {
            lappend read $rel
        } elseif {[lindex $kind 0] eq "unread"} {
            note $rel "[lindex $kind 1]: not read by the library yet"
        } elseif {$rel ni $read && ![reported $rel]} {
            note $rel "not read by the library"
        }
    }
    if {$::check::kernel_ok} { cross_check }
}

# --- across files: devices the library would quietly lose ---

# The kernel tree, the instance table, the device directories, the device files and the
# manifest's interfaces must tell one story: where they disagree the query still answers,
# but a device is left out. Each finding is a warning.
proc ::check::cross_check {} {
    variable kernel
    set attached [lmap n $kernel {
        if {!([dict get $n attached] && [dict get $n driver] ne "" && [dict get $n instance] >= 0)} continue
        set n
    }]
    set disks [lmap n $attached { if {![is_driver $n sd] && ![is_driver $n ssd]} continue; set n }]
    set tapes [lmap n $attached { if {![is_driver $n st]} continue; set n }]
    set interfaces [physical_interfaces]
    check_instance_table $attached $disks $tapes $interfaces
    check_disk_entries $disks
    check_tape_entries $tapes
    # Without a manifest there is no interface at all, nor a query to lose one in.
    if {[dict exists $::check::manifest_info read]} { check_interfaces $attached $interfaces }
}

# The manifest's interfaces that are not the loopback nor logical: {name driver instance}.
proc ::check::physical_interfaces {} {
    set out {}
    set names [expr {[dict exists $::check::manifest_info interfaces]
                     ? [dict get $::check::manifest_info interfaces] : {}}]
    foreach name $names {
        if {$name eq "lo0" || [string first : $name] >= 0} continue
        if {![regexp {^(.*[^0-9])([0-9]+)$} $name -> driver instance]} continue
        lappend out [list $name $driver [scan $instance %d]]
    }
    return $out
}

proc ::check::kernel_rel {} { return devices/pseudo/devinfo@0:devinfo }

# Whether a kernel node is known by a driver name: its driver's, or the name it binds by.
proc ::check::is_driver {node name} { return [expr {$name in [dict get $node names]}] }

proc ::check::node_place {node} {
    set offset [dict get $node offset]
    if {$offset eq ""} { return {} }
    return [place_of [text_of [kernel_rel]] $offset]
}

proc ::check::node_text {node} {
    return "[dict get $node path] ([dict get $node driver] instance [dict get $node instance])"
}

proc ::check::plural {n one {many ""}} {
    if {$many eq ""} { set many ${one}s }
    return [expr {$n == 1 ? "1 $one" : "$n $many"}]
}

# The physical path of a device file below devices/: the kernel's path without the minor
# name ("devices/pci@20,4000/x@1/sd@0,0:c,raw" is /pci@20,4000/x@1/sd@0,0). "" elsewhere.
proc ::check::physical_path {rel} {
    if {![string match devices/* $rel]} { return "" }
    set path [string range $rel [string length devices] end]
    set last [string last / $path]
    set colon [string first : $path $last]
    return [expr {$colon < 0 ? $path : [string range $path 0 [expr {$colon - 1}]]}]
}

# The device file an entry of a device directory leads to: {rel members}, with members ""
# for a file that is no device description; {} when it leads nowhere.
proc ::check::entry_target {rel} {
    set real [resolve $rel]
    if {$real eq "" || ![file isfile $real]} { return {} }
    set target [relative $real]
    set members [expr {[dict exists $::check::devices $target] ? [dict get $::check::devices $target] : ""}]
    return [list $target $members]
}

proc ::check::member_text {members key} {
    if {![dict exists $members $key]} { return "" }
    return [tjson::text [dict get $members $key]]
}

# Whether a description switches its opens to fail: then the loss is what it asks for.
proc ::check::opens_fail {members} { return [dict exists $members open_errno] }

proc ::check::check_instance_table {attached disks tapes interfaces} {
    variable pti
    set rel etc/path_to_inst
    set networks [lmap i $interfaces {
        lassign $i name driver instance
        if {![llength [lmap n $attached {
            if {!([is_driver $n $driver] && [dict get $n instance] == $instance)} continue; set n
        }]]} continue
        set name
    }]
    if {$::check::pti_state ne "read" || ![dict size $pti]} {
        set lost {}
        if {[llength $disks]} { lappend lost "the disk table ([plural [llength $disks] "attached disk node"] in the kernel tree)" }
        if {[llength $tapes]} { lappend lost "the tape table ([plural [llength $tapes] "tape node"])" }
        if {[llength $networks]} { lappend lost "the network table ([plural [llength $networks] interface])" }
        if {![llength $lost]} return
        set what [expr {[llength $lost] > 1
                        ? "[join [lrange $lost 0 end-1] {, }] and [lindex $lost end] will be empty"
                        : "[lindex $lost 0] will be empty"}]
        set example ""
        foreach n $attached {
            if {[dict get $n name] eq "pci" && [llength [split [dict get $n path] /]] == 2} {
                set addr [lindex [split [dict get $n path] @] 1]
                set example " (pci($addr) instead of pci([dict get $n instance]))"
                break
            }
        }
        set state [expr {$::check::pti_state eq "read" ? "has no entry" : "missing"}]
        warning $rel "$state: the library cannot match the kernel's devices by driver and\
                      instance, so $what, and controllers are named by their bus address$example" \
            {} "copy /etc/path_to_inst of the host into etc/path_to_inst"
        return
    }
    # Below the top-level buses, every attached device the kernel has should be there as it is.
    foreach n $attached {
        set path [dict get $n path]
        if {![regexp {^/(sbus|pci)@} $path]} continue
        set binding [dict get $n binding]
        set instance [dict get $n instance]
        if {![dict exists $pti $path]} {
            set net [llength [lmap i $interfaces { if {![is_driver $n [lindex $i 1]]} continue; set i }]]
            if {$n ni $disks && $n ni $tapes && !$net} continue
            set lost [expr {$n in $tapes ? "its drive is left out of the tape table" :
                            $n in $disks ? "its disk is left out of the disk table" :
                            "its interface is not shown"}]
            warning $rel "no line for the kernel's [node_text $n]: the library cannot find it by\
                          driver and instance, so $lost" {} \
                "add the line \"$path\" $instance \"[dict get $n driver]\" (as the host's\
                 /etc/path_to_inst has it)"
            continue
        }
        lassign [dict get $pti $path] pinstance pdriver line
        set driver [dict get $n driver]
        if {$pinstance != $instance || ($pdriver ne "" && $pdriver ni [list $driver $binding])} {
            warning $rel "gives $path instance $pinstance \"$pdriver\", the kernel tree has\
                          instance $instance \"$driver\": the devices at and below it may be\
                          lost or named otherwise" [list $line 1] \
                "take etc/path_to_inst and the kernel tree from the same capture"
        }
    }
}

# Disks: the library probes dev/rdsk's whole-disk slices (cNtNdNs2) and entries of names of
# their own form, asks each for its driver and unit, and joins each to the attached kernel
# node of that driver and instance.
proc ::check::check_disk_entries {disks} {
    set dir dev/rdsk
    set real [resolve $dir]
    set nodes [plural [llength $disks] "attached disk node"]
    if {$real eq "" || ![file isdirectory $real]} {
        if {[llength $disks]} {
            warning $dir "missing, while the kernel tree has $nodes: the disk table\
                          will be empty" {} "copy /dev/rdsk of the host with its links (cp -a, or tar)"
        }
        return
    }
    set names [lsort [glob -nocomplain -tails -directory $real *]]
    set probed [lmap name $names {
        if {!([regexp {^c[0-9]+(t[0-9]+)?d[0-9]+s2$} $name] ||
              ![regexp {^c[0-9]+(t[0-9]+)?d[0-9]+s[0-9]+$} $name])} continue
        set name
    }]
    if {![llength $probed]} {
        if {[llength $disks]} {
            set state [expr {[llength $names] ? "has no whole-disk slice (cNtNdNs2)" : "is empty"}]
            warning $dir "$state, while the kernel tree has $nodes: the disk table will\
                          be empty" {} "copy /dev/rdsk of the host with its links (cp -a, or tar)"
        }
        return
    }
    set volmgt [expr {[dict exists $::check::manifest_info volmgt] ? [dict get $::check::manifest_info volmgt] : {}}]
    set answered {}    ;# "driver unit" the entries' devices answer
    set reached {}     ;# physical paths the entries lead to
    foreach name $probed {
        set rel $dir/$name
        set target [entry_target $rel]
        if {![llength $target]} continue     ;# a link that leads nowhere: reported as such
        lassign $target device members
        set phys [physical_path $device]
        lappend reached $phys
        set cdrom [expr {[dict exists $volmgt /$rel] && [string match cdrom* [dict get $volmgt /$rel]]}]
        if {$cdrom} continue
        if {$members eq "" || [member_text $members kind] ne "disk"} {
            warning $rel "leads to $device, which is not a disk device: the library finds no\
                          disk there" {} "make $device a disk device file ({\"kind\": \"disk\",\
                          \"dkinfo\": {...}}, see docs/snapshot.md)"
            continue
        }
        if {[opens_fail $members]} continue
        if {![dict exists $members dkinfo]} {
            warning $rel "leads to $device, a disk device without \"dkinfo\": the library\
                          takes it for no disk and leaves it out of the disk table" {} \
                "give $device a \"dkinfo\" with the disk's \"dname\" and \"unit\""
            continue
        }
        set info [dict get $members dkinfo]
        if {[tjson::tag $info] ne "obj"} continue
        set faults [schema_faults [dict get $::check::device_kinds disk schema] \
                        [dict create dkinfo $info] {} lenient]
        if {[lsearch -index 1 $faults value] >= 0} continue     ;# reported with the device
        set info [tjson::members $info]
        set driver [member_text $info dname]
        set unit [expr {[dict exists $info unit] ? [tjson::text [dict get $info unit]] : 0}]
        lappend answered [list $driver $unit]
        set found 0
        foreach n $disks {
            if {[is_driver $n $driver] && [dict get $n instance] == $unit} { set found 1 }
        }
        if {$found} continue
        set there [lsearch -inline [lmap n $::check::kernel {expr {[dict get $n path] eq $phys ? $n : ""}}] ?*]
        if {$there ne "" && !([dict get $there driver] ne "" && [dict get $there instance] >= 0 &&
                              [dict get $there attached])} {
            set why "the kernel's node there, [node_text $there], has no attached driver"
            set hint "take the kernel tree ([kernel_rel]) from the same capture as dev/rdsk"
        } elseif {$there ne ""} {
            set why "the kernel's node there is [dict get $there driver] instance [dict get $there instance]"
            set hint "write \"dname\": \"[dict get $there driver]\", \"unit\": [dict get $there instance]\
                      in $device, as the kernel has it"
        } else {
            set why "no attached node of the kernel tree is $driver instance $unit"
            set hint "add the disk's node to the kernel tree ([kernel_rel]), with\
                      \"driver\": \"$driver\", \"instance\": $unit"
        }
        warning $rel "leads to a disk device answering \"dname\": \"$driver\", \"unit\": $unit,\
                      but $why: the disk is left out of the disk table" {} $hint
    }
    foreach n $disks {
        set keys [lmap name [dict get $n names] {list $name [dict get $n instance]}]
        if {[llength [lmap k $keys { if {$k ni $answered} continue; set k }]] ||
            [dict get $n path] in $reached} continue
        set path [dict get $n path]
        warning [kernel_rel] "the disk node [node_text $n] is attached, but no entry of\
                              dev/rdsk leads to a disk device there: the disk is left out of\
                              the disk table" [node_place $n] \
            "add a link dev/rdsk/cNtNdNs2 -> ../../devices$path:c,raw and a disk device file\
             there whose \"dkinfo\" has \"dname\": \"[dict get $n driver]\",\
             \"unit\": [dict get $n instance]"
    }
}

# Tapes: the library opens dev/rmt's entries named by digits and "bn", and joins each drive
# to the attached kernel node whose instance-table path it leads to.
proc ::check::check_tape_entries {tapes} {
    variable pti
    set dir dev/rmt
    set real [resolve $dir]
    set nodes [plural [llength $tapes] "attached tape node"]
    if {$real eq "" || ![file isdirectory $real]} {
        if {[llength $tapes]} {
            warning $dir "missing, while the kernel tree has $nodes: the tape table will\
                          be empty" {} "copy /dev/rmt of the host with its links (cp -a, or tar)"
        }
        return
    }
    set names [lsort [glob -nocomplain -tails -directory $real *]]
    set probed [lmap name $names { if {![regexp {^[0-9]*bn$} $name]} continue; set name }]
    if {![llength $probed]} {
        if {[llength $tapes]} {
            set state [expr {[llength $names] ? "has no no-rewind entry (0bn, 1bn, ...)" : "is empty"}]
            warning $dir "$state, while the kernel tree has $nodes: the tape table will be\
                          empty" {} "copy /dev/rmt of the host with its links (cp -a, or tar)"
        }
        return
    }
    # Without the instance table no drive is joined to its node: reported with the table.
    if {![dict size $pti]} return
    # The kernel's tape nodes by the path the instance table gives their driver and instance.
    set by_path {}
    foreach n $tapes {
        dict for {path entry} $pti {
            lassign $entry instance driver
            if {$instance == [dict get $n instance] &&
                [is_driver $n $driver]} {
                dict set by_path $path $n
            }
        }
    }
    set reached {}
    foreach name $probed {
        set rel $dir/$name
        set target [entry_target $rel]
        if {![llength $target]} continue
        lassign $target device members
        set phys [physical_path $device]
        if {$members eq ""} {
            warning $rel "leads to $device, which is not a device file: the library finds no\
                          drive there" {} "make $device a tape device file ({\"kind\": \"tape\",\
                          \"mtget\": {...}}, see docs/snapshot.md)"
            continue
        }
        lappend reached $phys
        # A busy drive, or one without a tape, is still a drive.
        if {[dict exists $by_path $phys] ||
            ([opens_fail $members] && [member_text $members open_errno] ni {EBUSY EIO})} continue
        warning $rel "leads to $device, but no attached tape node of the kernel tree is\
                      there (by etc/path_to_inst): the drive is left out of the tape table" {} \
            "add the drive's node to the kernel tree ([kernel_rel]) and its line to\
             etc/path_to_inst"
    }
    dict for {path n} $by_path {
        if {$path in $reached} continue
        warning [kernel_rel] "the tape node [node_text $n] is attached, but no entry of dev/rmt\
                              leads to a device there: the drive is left out of the tape table" \
            [node_place $n] "add a link dev/rmt/Nbn -> ../../devices$path:bn and a tape device\
                             file there"
    }
}

# Interfaces: the manifest lists them; each is shown on the attached kernel node of its
# driver and instance, and gets its hardware address from its data-link device.
proc ::check::check_interfaces {attached interfaces} {
    set rel snapshot.json
    set listed {}
    foreach i $interfaces {
        lassign $i name driver instance
        lappend listed "$driver $instance"
        set place [member_place $rel [list interfaces]]
        set text [text_of $rel]
        set pattern "\"name\"\[ \t\r\n\]*:\[ \t\r\n\]*\"[string map {. \\.} $name]\""
        if {[regexp -indices $pattern $text m]} {
            set place [place_of $text [lindex $m 0]]
        }
        set node [lsearch -inline [lmap n $attached {
            expr {[is_driver $n $driver] && [dict get $n instance] == $instance ? $n : ""}
        }] ?*]
        if {$node eq ""} {
            warning $rel "interface \"$name\" has no attached node of driver $driver, instance\
                          $instance in the kernel tree: it is not shown" $place \
                "add the interface's node to the kernel tree ([kernel_rel]), or take the\
                 manifest and the tree from the same capture"
            continue
        }
        # Style 2 whenever dev/<driver> is there, else style 1.
        set device ""
        foreach candidate [list dev/$driver dev/$name] {
            if {[resolve $candidate] ne ""} { set device $candidate; break }
        }
        if {$device eq ""} {
            warning $rel "interface \"$name\" has no data-link device (dev/$driver or\
                          dev/$name): it gets no hardware address" $place \
                "add dev/$name ({\"kind\": \"dlpi\", \"address\": \"2:3:7c:...\"}, see\
                 docs/snapshot.md)"
            continue
        }
        set target [entry_target $device]
        lassign $target real members
        if {$members eq "" || [member_text $members kind] ne "dlpi"} {
            warning $device "the data-link device of \"$name\" is not a dlpi device: the\
                             interface gets no hardware address" {} \
                "make it a dlpi device file (see docs/snapshot.md)"
            continue
        }
        if {[opens_fail $members]} continue
        set level $members
        if {$device eq "dev/$driver" && [dict exists $members ppa] &&
            [tjson::tag [dict get $members ppa]] eq "obj"} {
            set points [tjson::members [dict get $members ppa]]
            if {![dict exists $points $instance]} {
                warning $device "has no point of attachment \"$instance\" in \"ppa\": attaching\
                                 \"$name\" fails, so it gets no hardware address" \
                    [member_place $device [list ppa]] "add \"$instance\": {\"address\": ...} to \"ppa\""
                continue
            }
            if {[tjson::tag [dict get $points $instance]] eq "obj"} {
                set level [dict merge $members [tjson::members [dict get $points $instance]]]
            }
        }
        if {![dict exists $level address] && ![dict exists $level phys_addr]} {
            warning $device "gives \"$name\" no \"address\": the interface gets no hardware\
                             address" {} "add \"address\": \"2:3:7c:...\" (the interface's\
                             hardware address)"
        }
    }
    # The reverse: a network node with a data-link device, but no interface listed for it.
    foreach n $attached {
        set instance [dict get $n instance]
        set device ""
        foreach driver [dict get $n names] {
            if {"$driver $instance" in $listed} { set device ""; break }
            foreach candidate [list dev/$driver dev/$driver$instance] {
                set target [entry_target $candidate]
                if {[llength $target] && [member_text [lindex $target 1] kind] eq "dlpi"} {
                    set device $candidate
                }
            }
            if {$device ne ""} break
        }
        if {$device eq ""} continue
        warning [kernel_rel] "the network node [node_text $n] is attached and $device is its\
                              data-link device, but snapshot.json's \"interfaces\" lists no\
                              $driver$instance: it is not shown" [node_place $n] \
            "add {\"name\": \"$driver$instance\", \"inet\": ...} to \"interfaces\" in snapshot.json"
    }
}

# A file the library refuses to open, with `errno`: a FIFO, socket or device node of the
# real file system (EIO; never opened here either, as a FIFO would wait for a writer), or
# a file over the size limit (EFBIG).
proc ::check::unopened_file {rel what errno hint} {
    variable file_kinds
    switch -- $rel {
        snapshot.json {
            error $rel "cannot be read: $what: every sysinfo request\
                        fails, so the first query ends with \"can't get machine\"" {} $hint
            return
        }
        dev/bootnode {
            error $rel "cannot be read: $what: opening the firmware device\
                        fails, so the first query ends with \"openeepr device open failed\"" {} $hint
            return
        }
        devices/pseudo/devinfo@0:devinfo {
            error $rel "cannot be read: $what: there is no kernel device\
                        tree, so the first query ends with \"di_init fails\"" {} $hint
            return
        }
    }
    set kind ""
    foreach {pattern k} $file_kinds {
        if {[string match $pattern $rel]} { set kind $k; break }
    }
    if {$kind eq "check slot_file"} {
        # Only its time is looked at, which any kind of file has.
        lappend ::check::read $rel
    } elseif {[lindex $kind 0] eq "unread"} {
        note $rel "[lindex $kind 1]: not read by the library yet"
    } elseif {[lindex $kind 0] in {check read} || [string match {dev[/]*} $rel] ||
              [string match {devices[/]*} $rel]} {
        warning $rel "$what: the library does not open it ($errno), as a file it cannot\
                      read" {} $hint
    } else {
        note $rel "$what: not read by the library"
    }
}

proc ::check::check_link {rel} {
    variable file_kinds
    set text [file readlink [file join $::check::root $rel]]
    if {[resolve $rel] eq ""} {
        error $rel "a link to $text, which leads to nothing in the snapshot"
        return
    }
    foreach {pattern kind} $file_kinds {
        if {[string match $pattern $rel] && [lindex $kind 0] eq "unread"} {
            note $rel "[lindex $kind 1]: not read by the library yet"
            return
        }
    }
}

# --- the manifest ---

proc ::check::check_manifest {rel} {
    variable sysinfo_keys
    variable errnos
    variable platforms
    variable read
    lappend read $rel
    if {[catch {read_bytes [file join $::check::root $rel]} message options]} {
        error $rel "cannot be read: [read_failure $message $options]: every sysinfo request\
                    fails, so the first query ends with \"can't get machine\"" {} \
            "make it readable by the agent's user (chmod a+r $rel)"
        return
    }
    if {[catch {tjson::parse_file [file join $::check::root $rel]} value]} {
        lassign [json_place $value] place value
        error $rel "not valid JSON ($value): every sysinfo request fails" $place
        return
    }
    if {[tjson::tag $value] ne "obj"} {
        error $rel "not a JSON object, so every sysinfo request fails"
        return
    }
    set members [tjson::members $value]
    dict set ::check::manifest_info read 1
    set answers {}
    dict for {key item} $members {
        switch -- $key {
            sysinfo {
                if {[tjson::tag $item] ne "obj"} {
                    error $rel "\"sysinfo\" is not an object: every sysinfo request fails"
                    continue
                }
                set answers [tjson::members $item]
            }
            time {
                if {[tjson::tag $item] ne "num" || ![string is entier -strict [tjson::text $item]]} {
                    error $rel "\"time\" is not an integer: the real clock is used"
                }
            }
            processors { check_processors $rel $item }
            interfaces {
                if {[tjson::tag $item] ne "arr"} {
                    error $rel "\"interfaces\" is not a list: no interface is found"
                    continue
                }
                set names {}
                foreach entry [tjson::text $item] {
                    if {[tjson::tag $entry] ne "obj"} continue
                    set m [tjson::members $entry]
                    if {[dict exists $m name] && [tjson::tag [dict get $m name]] eq "str"} {
                        lappend names [tjson::text [dict get $m name]]
                    }
                }
                dict set ::check::manifest_info interfaces $names
            }
            volmgt - directory_faults {
                if {[tjson::tag $item] ne "obj"} {
                    error $rel "\"$key\" is not an object"
                } elseif {$key eq "volmgt"} {
                    dict for {path name} [tjson::members $item] {
                        if {[tjson::tag $name] eq "str"} {
                            dict set ::check::manifest_info volmgt $path [tjson::text $name]
                        }
                    }
                }
            }
            interface_errors {
                if {[tjson::tag $item] ne "obj"} {
                    error $rel "\"interface_errors\" is not an object"
                }
            }
            default { note $rel "member \"$key\" is not read" }
        }
    }
    # What each request answers: a text, or "" when it fails.
    set text {}
    dict for {key item} $answers {
        if {$key ni $sysinfo_keys} {
            note $rel "sysinfo \"$key\" is not a request the library makes"
            continue
        }
        if {[tjson::tag $item] eq "str"} {
            dict set text $key [tjson::text $item]
            continue
        }
        set name ""
        if {[tjson::tag $item] eq "obj" && [dict exists [tjson::members $item] errno]} {
            set e [dict get [tjson::members $item] errno]
            if {[tjson::tag $e] eq "str"} { set name [tjson::text $e] }
        }
        if {$name ni $errnos} {
            error $rel "sysinfo \"$key\" is neither a text nor {\"errno\": NAME} with a known\
                        name: the request fails with EINVAL"
        }
    }
    if {![dict exists $text machine]} {
        error $rel "sysinfo \"machine\" does not answer: the first query ends with \"can't get\
                    machine\""
        return
    }
    if {[dict exists $text platform]} {
        set platform [dict get $text platform]
        set why "platform \"$platform\""
    } else {
        set platform [dict get $text machine]
        set why "sysinfo \"platform\" does not answer and the machine class \"$platform\"\
                 stands in"
    }
    if {$platform ni $platforms} {
        error $rel "$why: not supported by this library (supported: [join $platforms {, }])"
    }
}

# What processor_info answers: per processor id an object of state, type and clock, or
# {"errno": NAME}. A wrong one fails its call: the processor keeps the firmware's data.
proc ::check::check_processors {rel item} {
    variable errnos
    if {[tjson::tag $item] ne "obj"} {
        error $rel "\"processors\" is not an object: every processor_info call fails"
        return
    }
    dict for {id answer} [tjson::members $item] {
        set what "processor \"$id\""
        if {![regexp {^(0|[1-9][0-9]*)$} $id]} {
            error $rel "$what: not a decimal processor id, so never asked for"
            continue
        }
        if {[tjson::tag $answer] ne "obj"} {
            error $rel "$what is not an object: its processor_info call fails"
            continue
        }
        set m [tjson::members $answer]
        if {[dict exists $m errno]} {
            set e [dict get $m errno]
            if {[tjson::tag $e] ne "str" || [tjson::text $e] ni $errnos} {
                error $rel "$what: \"errno\" is not an error name the snapshot knows"
            }
            continue
        }
        set why {}
        if {![dict exists $m state] || !([tjson::tag [dict get $m state]] eq "str" &&
              [tjson::text [dict get $m state]] in {online offline no-intr powered-off} ||
              [integer32 [dict get $m state]])} {
            lappend why "\"state\" (online, offline, no-intr, powered-off or a code)"
        }
        if {![dict exists $m type] || [tjson::tag [dict get $m type]] ne "str" ||
            [string length [tjson::text [dict get $m type]]] > 15} {
            lappend why "\"type\" (a text of at most 15 characters)"
        }
        if {![dict exists $m clock] || ![integer32 [dict get $m clock]]} {
            lappend why "\"clock\" (megahertz, a whole number)"
        }
        if {[llength $why]} {
            error $rel "$what needs [join $why {, }]: its processor_info call fails with EINVAL"
        }
    }
}

proc ::check::integer32 {item} {
    return [expr {[tjson::tag $item] eq "num" && [string is entier -strict [tjson::text $item]] &&
                  [tjson::text $item] >= -2147483648 && [tjson::text $item] <= 2147483647}]
}

# --- device node files ---

proc ::check::check_device {rel members} {
    variable device_kinds
    variable common_members
    variable lost_by_kind
    set kind [tjson::text [dict get $members kind]]
    if {![dict exists $device_kinds $kind]} {
        error $rel "a device of unknown kind \"$kind\" (known: [join [dict keys $device_kinds] {, }])"
        return
    }
    dict set ::check::devices $rel $members
    set spec [dict get $device_kinds $kind]
    set known [expr {[dict exists $spec members] ? [dict get $spec members] : {}}]
    set own {}
    dict for {name item} $members {
        if {[dict exists $common_members $name]} {
            set type [dict get $common_members $name]
        } elseif {[dict exists $spec schema]} {
            dict set own $name $item
            continue
        } elseif {[dict exists $known $name]} {
            set type [dict get $known $name]
        } else {
            error $rel "member \"$name\" is not one a $kind device has (known:\
                        [join [concat [dict keys $common_members] [dict keys $known]] {, }])"
            continue
        }
        set why [bad_member $type $item]
        if {$why ne ""} { error $rel "member \"$name\" $why" }
    }
    if {[dict exists $spec schema]} {
        # The library refuses a wrong value (every open fails with EIO) and ignores a name
        # it does not know: either way the device goes quietly.
        set lost [dict get $lost_by_kind $kind]
        foreach fault [schema_faults [dict get $spec schema] $own {} lenient] {
            lassign $fault keys what detail
            set shown [join $keys .]
            set place [member_place $rel $keys]
            if {$what eq "value"} {
                warning $rel "member \"$shown\" is not $detail: every open of this device fails\
                              with EIO, so $lost" $place "write it as $detail (see docs/snapshot.md)"
            } else {
                set within [expr {[llength $keys] > 1 ? "\"[join [lrange $keys 0 end-1] .]\"" :
                                  "a $kind device"}]
                set like [closest [lindex $keys end] $detail]
                set hint [expr {$like ne "" ? "did you mean \"$like\"? " : ""}]
                append hint "the members of $within are [join $detail {, }]"
                warning $rel "member \"$shown\" is not one $within has: the library ignores it" \
                    $place $hint
            }
        }
    }
    set path [dict get $spec path]
    if {$path eq ""} {
        note $rel "a $kind device: not read by the library yet"
        return
    }
    if {![string match $path $rel]} {
        note $rel "a $kind device: the library opens one only as $path"
        return
    }
    lappend ::check::read $rel
    if {[dict get $spec check] ne ""} { device_[dict get $spec check] $rel $members }
}

# The faults of the members `members` (a dict of parsed values) against `schema` (member ->
# type): {keys value DESCRIPTION} for a value the library refuses, {keys name KNOWN} for a
# member it does not know, where `keys` is the member's path from the description. Unknown
# members of a `strict` object are refused like wrong values.
proc ::check::schema_faults {schema members keys mode} {
    variable dlpi_answer
    set out {}
    dict for {name item} $members {
        set at [concat $keys [list $name]]
        if {![dict exists $schema $name]} {
            if {$mode eq "strict"} {
                lappend out [list $at value "a member the library knows ([join [dict keys $schema] {, }])"]
            } else {
                lappend out [list $at name [dict keys $schema]]
            }
            continue
        }
        set type [dict get $schema $name]
        if {$type eq "answer"} { set type [list obj strict $dlpi_answer] }
        switch -- [lindex $type 0] {
            obj {
                if {[tjson::tag $item] ne "obj"} {
                    lappend out [list $at value "an object"]
                } else {
                    lappend out {*}[schema_faults [lindex $type 2] [tjson::members $item] $at [lindex $type 1]]
                }
            }
            ppa {
                if {[tjson::tag $item] ne "obj"} {
                    lappend out [list $at value "an object of points of attachment (\"0\", \"1\", ...)"]
                    continue
                }
                dict for {point unit} [tjson::members $item] {
                    set where [concat $at [list $point]]
                    if {![regexp {^[0-9]+$} $point] || $point > 4294967295} {
                        lappend out [list $where value "named by a decimal point of attachment"]
                    } elseif {[tjson::tag $unit] ne "obj"} {
                        lappend out [list $where value "an object"]
                    } else {
                        lappend out {*}[schema_faults [lindex $type 1] [tjson::members $unit] $where lenient]
                    }
                }
            }
            default {
                set description [value_fault $type $item]
                if {$description ne ""} { lappend out [list $at value $description] }
            }
        }
    }
    return $out
}

# What a value of a schema type must be, when `item` is not one; "" when it is.
proc ::check::value_fault {type item} {
    variable errnos
    set tag [tjson::tag $item]
    set value [tjson::text $item]
    set integer [expr {$tag eq "num" && [string is entier -strict $value]}]
    switch -- [lindex $type 0] {
        text {
            set n [lindex $type 1]
            if {$tag ne "str" || [string length [encoding convertto utf-8 $value]] > $n ||
                [string first \0 $value] >= 0} {
                return "a text of at most $n bytes"
            }
        }
        int {
            lassign $type - lo hi
            if {!$integer || $value < $lo || $value > $hi} { return "a whole number $lo..$hi" }
        }
        bool { if {$tag ne "bool"} { return "true or false" } }
        errno {
            if {$tag ne "str" || $value ni $errnos} { return "an error name the snapshot knows" }
        }
        errword {
            if {!($integer && $value >= 0 && $value <= 4294967295) && !($tag eq "str" && $value in $errnos)} {
                return "a whole number 0..4294967295 or an error name"
            }
        }
        primitive {
            if {!($integer && $value >= 0 && $value <= 4294967295) &&
                !($tag eq "str" && $value in {DL_OK_ACK DL_ERROR_ACK DL_PHYS_ADDR_ACK})} {
                return "DL_OK_ACK, DL_ERROR_ACK, DL_PHYS_ADDR_ACK or a whole number"
            }
        }
        hexaddr {
            if {$tag ne "str" || ![regexp {^[0-9a-fA-F]{1,2}(:[0-9a-fA-F]{1,2})*$} $value] ||
                [llength [split $value :]] > 1024} {
                return "a hardware address (bytes in hexadecimal separated by \":\")"
            }
        }
    }
    return ""
}

# The known name nearest to `name` (at most two letters apart, or half its length), or "".
proc ::check::closest {name known} {
    set best ""
    set most [expr {max(2, [string length $name] / 2) + 1}]
    foreach k $known {
        set d [distance $name $k]
        if {$d < $most} { set best $k; set most $d }
    }
    return $best
}

proc ::check::distance {a b} {
    set row {}
    for {set j 0} {$j <= [string length $b]} {incr j} { lappend row $j }
    for {set i 1} {$i <= [string length $a]} {incr i} {
        set next [list $i]
        for {set j 1} {$j <= [string length $b]} {incr j} {
            set cost [expr {[string index $a $i-1] eq [string index $b $j-1] ? 0 : 1}]
            lappend next [expr {min([lindex $row $j] + 1, [lindex $next end] + 1,
                                    [lindex $row $j-1] + $cost)}]
        }
        set row $next
    }
    return [lindex $row end]
}

# Why a member's value does not fit its type, or "".
proc ::check::bad_member {type item} {
    variable errnos
    variable requests
    set tag [tjson::tag $item]
    set value [tjson::text $item]
    set integer [expr {$tag eq "num" && [string is entier -strict $value]}]
    switch -- $type {
        text { if {$tag ne "str"} { return "is not a text" } }
        count { if {!$integer || $value < 0} { return "is not a whole number of 0 or more" } }
        byte { if {!$integer || $value < 0 || $value > 255} { return "is not a whole number 0..255" } }
        errno {
            if {$tag ne "str" || $value ni $errnos} {
                return "is not an error name the snapshot knows ([join $errnos {, }])"
            }
        }
        request {
            if {$tag ne "str" || $value ni $requests} { return "is not one of [join $requests {, }]" }
        }
        any {}
    }
    return ""
}

# The kernel's tree: any fault in it makes every di_init fail, which ends the first query.
proc ::check::device_devinfo {rel members} {
    if {![dict exists $members tree]} {
        error $rel "no \"tree\": di_init fails, so the first query ends with \"di_init fails\""
        return
    }
    set why [devinfo_node [dict get $members tree] tree]
    if {$why ne ""} {
        error $rel "$why: di_init fails, so the first query ends with \"di_init fails\""
        return
    }
    # The description's own object comes first in the file, and whatever precedes "tree".
    set skip 1
    dict for {key item} $members {
        if {$key eq "tree"} break
        incr skip [objects_in $item]
    }
    set offsets [lrange [object_offsets [text_of $rel]] $skip end]
    set ::check::kernel [kernel_nodes [dict get $members tree] $offsets]
    set ::check::kernel_ok 1
}

# What is wrong with a kernel tree node (`where` names it), or "".
proc ::check::devinfo_node {node where} {
    if {[tjson::tag $node] ne "obj"} { return "$where is not an object" }
    set m [tjson::members $node]
    if {![dict exists $m name] || [tjson::tag [dict get $m name]] ne "str" ||
        [tjson::text [dict get $m name]] eq ""} {
        return "$where has no \"name\" (a text, not empty)"
    }
    set where "$where ([tjson::text [dict get $m name]])"
    dict for {key item} $m {
        set tag [tjson::tag $item]
        switch -- $key {
            name {}
            binding - addr { if {$tag ne "str"} { return "$where: \"$key\" is not a text" } }
            driver {
                if {$tag ne "null" && ($tag ne "str" || [tjson::text $item] eq "")} {
                    return "$where: \"driver\" is neither a text nor null"
                }
            }
            instance { if {![integer32 $item]} { return "$where: \"instance\" is not a 32-bit integer" } }
            attached { if {$tag ne "bool"} { return "$where: \"attached\" is not true or false" } }
            props {
                if {$tag ne "arr"} { return "$where: \"props\" is not a list" }
                set i 0
                foreach prop [tjson::text $item] {
                    incr i
                    set why [devinfo_prop $prop]
                    if {$why ne ""} { return "$where: property $i $why" }
                }
            }
            children {
                if {$tag ne "arr"} { return "$where: \"children\" is not a list" }
                set i 0
                foreach child [tjson::text $item] {
                    set why [devinfo_node $child "$where child [incr i]"]
                    if {$why ne ""} { return $why }
                }
            }
            default { return "$where: member \"$key\" is not one a node has" }
        }
    }
    return ""
}

proc ::check::devinfo_prop {prop} {
    if {[tjson::tag $prop] ne "obj"} { return "is not an object" }
    set m [tjson::members $prop]
    foreach key [dict keys $m] {
        if {$key ni {name type value}} { return "has a member \"$key\"" }
    }
    if {![dict exists $m name] || [tjson::tag [dict get $m name]] ne "str"} { return "has no \"name\"" }
    if {![dict exists $m type]} { return "has no \"type\"" }
    set type [dict get $m type]
    if {[tjson::tag $type] eq "str"} {
        set t [tjson::text $type]
        if {$t ni {boolean int string byte unknown}} { return "has an unknown type \"$t\"" }
    } elseif {[integer32 $type]} {
        # Codes past these are what a damaged or newer kernel gives: read as bytes.
        set codes {0 boolean 1 int 2 string 3 byte 4 unknown}
        set code [tjson::text $type]
        set t [expr {[dict exists $codes $code] ? [dict get $codes $code] : "byte"}]
    } else {
        return "has a \"type\" that is neither a name nor a code"
    }
    set has [dict exists $m value]
    set items {}
    if {$has} {
        set value [dict get $m value]
        set items [expr {[tjson::tag $value] eq "arr" ? [tjson::text $value] : [list $value]}]
    }
    switch -- $t {
        boolean { if {$has} { return "is a boolean with a value" } }
        int {
            if {!$has || ![llength $items]} { return "has no value" }
            foreach e $items { if {![integer32 $e]} { return "has a value that is not a 32-bit integer" } }
        }
        string {
            if {!$has || ![llength $items]} { return "has no value" }
            foreach e $items { if {[tjson::tag $e] ne "str"} { return "has a value that is not a text" } }
        }
        default {
            foreach e $items {
                if {[tjson::tag $e] ne "num" || ![regexp {^[0-9]+$} [tjson::text $e]] ||
                    [tjson::text $e] > 255} {
                    return "has a value that is not a list of bytes"
                }
            }
        }
    }
    return ""
}

proc ::check::device_bootnode {rel members} {
    variable dtc_command
    if {![dict exists $members dtb] || [tjson::tag [dict get $members dtb]] ne "str" ||
        [tjson::text [dict get $members dtb]] eq ""} {
        error $rel "no \"dtb\" naming the compiled firmware tree: opening the device fails"
        return
    }
    set name [tjson::text [dict get $members dtb]]
    # Relative to the device file's directory after links, as the library opens it.
    set dir [relative [file dirname [resolve $rel]]]
    set target [expr {[string index $name 0] eq "/" ? $name : "$dir/$name"}]
    set real [resolve $target]
    set shown [string trimleft [string map {./ ""} $target] /]
    if {$real eq "" || ![file isfile $real]} {
        set source [file rootname $shown].dts
        if {[file isfile [file join $::check::root $source]]} {
            set command [string map [list @DTB@ $shown @DTS@ $source] $dtc_command]
            error $rel "\"dtb\" names $shown, which is missing: compile its source with\
                        $command"
        } else {
            error $rel "\"dtb\" names $shown, which is missing: opening the device fails"
        }
        return
    }
    lappend ::check::read [relative $real]
    check_firmware [relative $real]
}

# The properties of a flattened device tree in source order, as {node-path name value}
# triples, or an error text for a damaged one.
proc ::check::fdt_properties {data} {
    if {[binary scan $data IuIuIuIuIuIu magic total structs strings rsvmap version] != 6 ||
        $magic != 0xd00dfeed} {
        return -code error "not a compiled device tree (no DTB header)"
    }
    if {$total > [string length $data] || $structs >= $total || $strings > $total} {
        return -code error "a damaged device tree (its header names more than the file holds)"
    }
    set out {}
    set path {}
    set at $structs
    while 1 {
        if {[binary scan $data @${at}Iu token] != 1} { return -code error "a damaged device tree" }
        incr at 4
        switch -- $token {
            1 {
                set end [string first \0 $data $at]
                if {$end < 0} { return -code error "a damaged device tree" }
                lappend path [string range $data $at [expr {$end - 1}]]
                set at [expr {($end + 4) & ~3}]
            }
            2 {
                if {![llength $path]} { return -code error "a damaged device tree" }
                set path [lrange $path 0 end-1]
            }
            3 {
                if {[binary scan $data @${at}IuIu length nameoff] != 2} {
                    return -code error "a damaged device tree"
                }
                incr at 8
                set start [expr {$strings + $nameoff}]
                set end [string first \0 $data $start]
                if {$end < 0 || $at + $length > $total} { return -code error "a damaged device tree" }
                set value [string range $data $at [expr {$at + $length - 1}]]
                lappend out [list "/[join [lrange $path 1 end] /]" \
                                 [string range $data $start [expr {$end - 1}]] $value]
                set at [expr {($at + $length + 3) & ~3}]
            }
            4 {}
            9 { return $out }
            default { return -code error "a damaged device tree (unknown token $token)" }
        }
    }
}

proc ::check::check_firmware {rel} {
    variable post_magic
    variable post_size
    set source [file rootname $rel].dts
    set from [expr {[file isfile [file join $::check::root $source]] ? " (from $source)" : ""}]
    set real [file join $::check::root $rel]
    if {[catch {fdt_properties [read_bytes $real]} props]} {
        error $rel "$props: opening the firmware device fails"
        return
    }
    if {[lsearch -exact -index 1 $props board#] < 0} {
        error $rel "no node has a \"board#\"$from: the first query ends with \"No boards!\""
    }
    # The first record met in source order is the one the library takes.
    foreach prop $props {
        lassign $prop node name value
        if {$name ne "post-to-zfw"} continue
        set length [string length $value]
        if {[string range $value 0 [expr {[string length $post_magic] - 1}]] ne $post_magic} {
            error $rel "the POST record (post-to-zfw of $node)$from does not start with\
                        \"BVPOST_2ZFW\" and its NUL: the first query fails an assertion"
        } elseif {$length < $post_size} {
            error $rel "the POST record (post-to-zfw of $node)$from has $length bytes,\
                        $post_size needed: the first query fails"
        }
        return
    }
    error $rel "no POST record (no \"post-to-zfw\" property)$from: the first query fails an\
                assertion; the record is mandatory"
}

# A firmware tree source: only its compiled tree is read.
proc ::check::check_dts_source {rel} {
    set dtb [file rootname $rel].dtb
    set real [file join $::check::root $dtb]
    if {![file isfile $real]} {
        note $rel "a firmware tree source without its compiled tree $dtb: not read by the library"
    } elseif {[file mtime [file join $::check::root $rel]] > [file mtime $real]} {
        note $rel "changed after $dtb was compiled from it: compile it again"
    } elseif {$::check::verbose} {
        note $rel "the source of $dtb: not read by the library"
    }
}

# --- plain system files ---

proc ::check::check_hcphostname {rel} {
    lappend ::check::read $rel
    set word [lindex [regexp -inline {\S+} [read_bytes [file join $::check::root $rel]]] 0]
    if {$word eq ""} {
        note $rel "empty: the service processor has no name"
        return
    }
    set hosts [resolve /etc/hosts]
    if {$hosts eq "" || ![file isfile $hosts]} {
        note $rel "\"$word\" cannot be looked up: there is no etc/hosts"
        return
    }
    foreach line [split [read_bytes $hosts] \n] {
        set fields [regexp -all -inline {\S+} [lindex [split $line #] 0]]
        if {![regexp {^\d+\.\d+\.\d+\.\d+$} [lindex $fields 0]]} continue
        foreach alias [lrange $fields 1 end] {
            if {[string equal -nocase $alias $word]} return
        }
    }
    note $rel "\"$word\" is not in etc/hosts: the service processor has no address"
}

proc ::check::check_hosts {rel} { lappend ::check::read $rel }

# Only the modification time of a slot's attachment point counts.
proc ::check::check_slot_file {rel} { lappend ::check::read $rel }

# The instance table: lines the library skips without a word are worth a note. The
# entries are kept for the checks across files (cross_check).
proc ::check::check_path_to_inst {rel} {
    lappend ::check::read $rel
    set ::check::pti_state read
    set n 0
    foreach line [split [read_bytes [file join $::check::root $rel]] \n] {
        incr n
        set text [string trim $line]
        if {$text eq "" || [string index $text 0] eq "#"} continue
        if {![regexp {^"([^"]*)"\s+([0-9]+)} $text -> path instance]} {
            note $rel "skipped (a quoted path and an instance number were expected)" [list $n 1]
        } elseif {![regexp {^"[^"]*"\s+[0-9]+\s+"([^"]*)"} $text -> driver]} {
            note $rel "no driver name: its device cannot be found by driver and instance" [list $n 1]
            dict set ::check::pti $path [list $instance "" $n]
        } else {
            dict set ::check::pti $path [list $instance $driver $n]
        }
    }
}
