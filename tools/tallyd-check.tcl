# tallyd-show --check: validates a domain snapshot the way the library will read it and
# says what to fix. Every file of the snapshot is matched against the table of file kinds
# below; each kind names the check that reads it. A problem is {file severity message}:
# "error" when the library will fail or misread the file, "note" when it will not read
# the file at all (yet) or something deserves a look.

namespace eval ::check {
    variable root ""
    variable problems {}
    variable read {}        ;# relative paths the library reads (set by the checks)
    # Platforms this library supports (the first query refuses any other).
    variable platforms {QRVX,Corvane-Frame-9000}
    variable sysinfo_keys {sysname hostname release version machine architecture hw_serial platform}
    variable errnos {EPERM ENOENT EINTR EIO ENXIO EAGAIN ENOMEM EACCES EFAULT EBUSY ENODEV
                     ENOTDIR EINVAL ENOTTY ENOSYS ETIMEDOUT EROFS ENOSPC EOVERFLOW}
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
    # Members every kind understands are in common_members.
    variable common_members {kind text open_errno errno eagain_count count}
    variable device_kinds {
        bootnode {path dev/bootnode members {dtb text console byte fail_request request
                                             fail_after count} check bootnode}
        disk     {path devices/* members * check ""}
        tape     {path devices/* members * check ""}
        devinfo  {path devices/pseudo/devinfo@0:devinfo members {tree any} check devinfo}
        dlpi     {path dev/* members * check ""}
    }
}

proc ::check::problem {file severity message} {
    variable problems
    lappend problems [list $file $severity $message]
}
proc ::check::reported {file} {
    variable problems
    return [expr {[lsearch -exact -index 0 $problems $file] >= 0}]
}
proc ::check::error {file message} { problem $file error $message }
proc ::check::note {file message} { problem $file note $message }

proc check_snapshot {dir} {
    set ::check::root [file normalize $dir]
    set ::check::problems {}
    set ::check::read {}
    if {![file isdirectory $dir]} {
        ::check::error $dir "not a directory"
        return $::check::problems
    }
    ::check::run
    # By file, each file's errors before its notes (the sorts are stable).
    return [lsort -index 0 [lsort -index 1 $::check::problems]]
}

proc has_errors {problems} {
    foreach p $problems { if {[lindex $p 1] eq "error"} { return 1 } }
    return 0
}

proc print_problems {dir problems} {
    set errors 0
    set notes 0
    foreach p $problems {
        lassign $p file severity message
        if {$severity eq "error"} {
            incr errors
            puts "$file: $message"
        } else {
            incr notes
            puts "$file: note: $message"
        }
    }
    set e [expr {$errors == 1 ? "1 problem" : "$errors problems"}]
    set n [expr {$notes == 1 ? "1 note" : "$notes notes"}]
    puts "$dir: [expr {$errors ? $e : "no problems"}], $n"
}

proc json_problems {dir problems} {
    set list {}
    foreach p $problems {
        lassign $p file severity message
        lappend list [tjson::obj [list file [tjson::str $file] severity [tjson::str $severity] \
                                     message [tjson::str $message]]]
    }
    return [tjson::obj [list snapshot [tjson::str $dir] problems [tjson::arr $list]]]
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
        error $rel "starts like a device description but is not valid JSON ($value): the\
                    library takes it for an ordinary file"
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
    set all [entries]
    if {"snapshot.json" ni $all} {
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
        # The manifest is read as the manifest, whatever it holds.
        if {[catch {
            set desc [expr {$rel eq "snapshot.json" ? "" : [device_description $rel $real]}]
            if {$desc ne ""} { check_device $rel $desc } else { lappend plain $rel }
        } message]} {
            error $rel "cannot be read: $message"
        }
    }
    foreach rel $plain {
        set kind ""
        foreach {pattern k} $file_kinds {
            if {[string match $pattern $rel]} { set kind $k; break }
        }
        if {[lindex $kind 0] eq "check"} {
            if {[catch {check_[lindex $kind 1] $rel} message]} { error $rel "cannot be read: $message" }
        } elseif {[lindex $kind 0] eq "read"} {
            lappend read $rel
        } elseif {[lindex $kind 0] eq "unread"} {
            note $rel "[lindex $kind 1]: not read by the library yet"
        } elseif {$rel ni $read && ![reported $rel]} {
            note $rel "not read by the library"
        }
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
    if {[catch {tjson::parse_file [file join $::check::root $rel]} value]} {
        error $rel "not valid JSON ($value): every sysinfo request fails"
        return
    }
    if {[tjson::tag $value] ne "obj"} {
        error $rel "not a JSON object, so every sysinfo request fails"
        return
    }
    set members [tjson::members $value]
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
                }
            }
            volmgt - directory_faults {
                if {[tjson::tag $item] ne "obj"} {
                    error $rel "\"$key\" is not an object"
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
    set kind [tjson::text [dict get $members kind]]
    if {![dict exists $device_kinds $kind]} {
        error $rel "a device of unknown kind \"$kind\" (known: [join [dict keys $device_kinds] {, }])"
        return
    }
    set spec [dict get $device_kinds $kind]
    set known [dict get $spec members]
    dict for {name item} $members {
        if {[dict exists $common_members $name]} {
            set type [dict get $common_members $name]
        } elseif {$known eq "*"} {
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
    if {$why ne ""} { error $rel "$why: di_init fails, so the first query ends with \"di_init fails\"" }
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
    } else {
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

# The instance table: lines the library skips without a word are worth a note.
proc ::check::check_path_to_inst {rel} {
    lappend ::check::read $rel
    set n 0
    foreach line [split [read_bytes [file join $::check::root $rel]] \n] {
        incr n
        set text [string trim $line]
        if {$text eq "" || [string index $text 0] eq "#"} continue
        if {![regexp {^"[^"]*"\s+[0-9]+} $text]} {
            note $rel "line $n is skipped (a quoted path and an instance number were expected)"
        } elseif {![regexp {^"[^"]*"\s+[0-9]+\s+"[^"]*"} $text]} {
            note $rel "line $n has no driver name: its device cannot be found by driver and instance"
        }
    }
}
