# tallyd-sanitize.tcl: a copy of a domain snapshot fit to share in a ticket. The values
# that name the customer's site (host names, the serial number, the service processor's
# name and address, IP and hardware addresses) are replaced by made-up ones, the same
# value by the same replacement in every file, so the copy still queries and shows the
# same shape.
#
#   ::sanitize::copy SRC DST ?DTC?   ;# returns the summary dict; errors say what stopped it
#
# SRC is someone else's capture: it is walked without following a link (a link is copied
# as a link, its text unchanged), nothing outside DST is written, and every file of DST is
# created new (never opened through a name that exists). Sourced by tools/tallyd-show
# (--sanitize); needs tools/tallyd-json.tcl.

namespace eval ::sanitize {
    variable dtc_flags {-q -E no-name_properties}
    # Names every host table holds; they name nobody.
    variable common_names {localhost loghost}
    # Made-up IPv4 addresses: the documentation networks, then the benchmark network.
    variable address_blocks {192.0.2 198.51.100 203.0.113}
}

# ---- Reading the capture

proc ::sanitize::read_bytes {path} {
    set f [open $path rb]
    try { return [read $f] } finally { close $f }
}

# The entries below `root`, parents before their entries, links not followed: a list of
# {relative-path type}.
proc ::sanitize::walk {root {dir ""}} {
    set out {}
    set real [expr {$dir eq "" ? $root : "$root/$dir"}]
    foreach name [lsort [glob -nocomplain -tails -directory $real * .*]] {
        if {$name in {. ..}} continue
        set rel [expr {$dir eq "" ? $name : "$dir/$name"}]
        file lstat "$root/$rel" st
        lappend out [list $rel $st(type)]
        if {$st(type) eq "directory"} { lappend out {*}[walk $root $rel] }
    }
    return $out
}

# A regular file's JSON value, or "" when it is not one or does not parse.
proc ::sanitize::json_of {root rel types} {
    if {![dict exists $types $rel] || [dict get $types $rel] ne "file"} { return "" }
    if {[catch {::tjson::parse_file "$root/$rel"} value]} { return "" }
    return $value
}

proc ::sanitize::member {value args} {
    foreach key $args {
        if {[::tjson::tag $value] ne "obj"} { return "" }
        set members [::tjson::members $value]
        if {![dict exists $members $key]} { return "" }
        set value [dict get $members $key]
    }
    return $value
}

proc ::sanitize::text_of {value} {
    return [expr {$value ne "" && [::tjson::tag $value] eq "str" ? [::tjson::text $value] : ""}]
}

proc ::sanitize::is_ipv4 {text} {
    if {![regexp {^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$} $text -> a b c d]} { return 0 }
    foreach n [list $a $b $c $d] { if {[scan $n %d] > 255} { return 0 } }
    return 1
}

# Addresses that say nothing of a site: loopback, unspecified, broadcast.
proc ::sanitize::keeps_address {text} {
    return [expr {[string match 127.* $text] || $text in {0.0.0.0 255.255.255.255}}]
}

# What names the site, from the files the library reads it from: a dict of names,
# serials, addresses, macs (each a list of the values found, in order).
proc ::sanitize::identity {root types} {
    variable common_names
    set found [dict create names {} serials {} addresses {} macs {}]
    set manifest [json_of $root snapshot.json $types]
    if {$manifest ne ""} {
        set name [text_of [member $manifest sysinfo hostname]]
        if {$name ne ""} { dict lappend found names $name }
        set serial [text_of [member $manifest sysinfo hw_serial]]
        if {$serial ne ""} { dict lappend found serials $serial }
        set list [member $manifest interfaces]
        if {$list ne "" && [::tjson::tag $list] eq "arr"} {
            foreach entry [::tjson::text $list] {
                set inet [text_of [member $entry inet]]
                if {[is_ipv4 $inet] && ![keeps_address $inet]} { dict lappend found addresses $inet }
            }
        }
    }
    if {[dict exists $types etc/hosts] && [dict get $types etc/hosts] eq "file"} {
        foreach line [split [encoding convertfrom utf-8 [read_bytes $root/etc/hosts]] \n] {
            set line [regsub {#.*} $line ""]
            set fields [regexp -all -inline {\S+} $line]
            if {[llength $fields] < 2} continue
            set address [lindex $fields 0]
            if {[is_ipv4 $address] && ![keeps_address $address]} { dict lappend found addresses $address }
            foreach name [lrange $fields 1 end] {
                if {[string tolower $name] ni $common_names} { dict lappend found names $name }
            }
        }
    }
    if {[dict exists $types etc/hcphostname] && [dict get $types etc/hcphostname] eq "file"} {
        set word [lindex [regexp -inline {\S+} [encoding convertfrom utf-8 [read_bytes $root/etc/hcphostname]]] 0]
        if {$word ne ""} { dict lappend found names $word }
    }
    # Data-link devices: a hardware address at the top and per point of attachment.
    dict for {rel type} $types {
        if {![string match dev/* $rel]} continue
        set value [json_of $root $rel $types]
        if {[text_of [member $value kind]] ne "dlpi"} continue
        set places [list $value]
        set ppa [member $value ppa]
        if {$ppa ne "" && [::tjson::tag $ppa] eq "obj"} { lappend places {*}[dict values [::tjson::members $ppa]] }
        foreach place $places {
            set mac [text_of [member $place address]]
            if {[regexp {^[0-9A-Fa-f]{1,2}(:[0-9A-Fa-f]{1,2})+$} $mac]} { dict lappend found macs $mac }
        }
    }
    return $found
}

# ---- Replacements

# The replacement of every value found: a list of {kind original replacement}, one per
# distinct value. Host names are replaced label by label (the first label by hostN, the
# others by domN), so a name keeps its count of dots and names that share a domain still
# do. No replacement is a value of the capture.
proc ::sanitize::plan {found} {
    variable address_blocks
    set taken {}
    dict for {kind values} $found { foreach v $values { dict set taken [string tolower $v] 1 } }
    foreach mac [dict get $found macs] { dict set taken [normal_mac $mac] 1 }
    set out {}
    set seen {}
    set first {}
    set rest {}
    set counters [dict create host 0 dom 0 address 0 mac 0]
    foreach name [dict get $found names] {
        set key [string tolower $name]
        if {[dict exists $seen name,$key]} continue
        dict set seen name,$key 1
        set labels [split $key .]
        set new {}
        set i 0
        foreach label $labels {
            set map [expr {$i == 0 ? "first" : "rest"}]
            if {![dict exists [set $map] $label]} {
                set prefix [expr {$i == 0 ? "host" : "dom"}]
                dict set $map $label [fresh $prefix $taken counters [list format $prefix%d]]
            }
            lappend new [dict get [set $map] $label]
            incr i
        }
        lappend out [list "host name" $name [join $new .]]
    }
    foreach serial [lsort -unique [dict get $found serials]] {
        # The same number of characters, digits only.
        set n [string length $serial]
        set new [expr {$n > 1 ? "1[string repeat 0 [expr {$n - 1}]]" : "1"}]
        if {$new eq $serial} { set new [expr {$n > 1 ? "2[string repeat 0 [expr {$n - 1}]]" : "2"}] }
        lappend out [list "serial number" $serial $new]
    }
    foreach address [dict get $found addresses] {
        if {[dict exists $seen address,$address]} continue
        dict set seen address,$address 1
        lappend out [list "IP address" $address \
            [fresh address $taken counters [list ::sanitize::made_up_address $address_blocks]]]
    }
    foreach mac [dict get $found macs] {
        set key [normal_mac $mac]
        if {[dict exists $seen mac,$key]} continue
        dict set seen mac,$key 1
        set bytes [llength [split $mac :]]
        set wide [regexp {(^|:)0[0-9A-Fa-f]} $mac]
        lappend out [list "hardware address" $mac \
            [fresh mac $taken counters [list ::sanitize::made_up_mac $bytes $wide]]]
    }
    return $out
}

# The next value `make` gives for the counter `kind` that is no value of the capture.
proc ::sanitize::fresh {kind taken counters_var make} {
    upvar 1 $counters_var counters
    while 1 {
        dict incr counters $kind
        set value [{*}$make [dict get $counters $kind]]
        set key [string tolower $value]
        if {$kind eq "mac"} { set key [normal_mac $value] }
        if {![dict exists $taken $key]} { return $value }
    }
}

proc ::sanitize::made_up_address {blocks n} {
    set block [expr {($n - 1) / 254}]
    if {$block < [llength $blocks]} { return "[lindex $blocks $block].[expr {($n - 1) % 254 + 1}]" }
    set n [expr {$n - 254 * [llength $blocks]}]
    return "198.[expr {18 + $n / 65536 % 2}].[expr {$n / 256 % 256}].[expr {$n % 256}]"
}

# A locally administered address of `bytes` bytes ending in the number n, written with
# two digits a byte when the original was.
proc ::sanitize::made_up_mac {bytes wide n} {
    set out [list 2]
    for {set i 1} {$i < $bytes} {incr i} {
        set shift [expr {8 * ($bytes - 1 - $i)}]
        lappend out [expr {$shift < 32 ? ($n >> $shift) & 255 : 0}]
    }
    return [join [lmap b $out {format [expr {$wide ? "%02x" : "%x"}] $b}] :]
}

proc ::sanitize::normal_mac {mac} {
    return [join [lmap b [split [string tolower $mac] :] {format %x 0x$b}] :]
}

proc ::sanitize::quote {text} {
    return [regsub -all {[][\\.^$*+?(){}|-]} $text {\\&}]
}

# The patterns that find each value in a text: a list of {regexp original-index}. A value
# is found only as a whole word of its kind, never inside a longer one.
proc ::sanitize::patterns {plan} {
    set out {}
    set i 0
    foreach item $plan {
        lassign $item kind original new
        switch -- $kind {
            "host name" {
                lappend out [list "(?i)(^|\[^A-Za-z0-9_.-\])([quote $original])(?!\[A-Za-z0-9_-\]|\\.\[A-Za-z0-9_-\])" $i]
            }
            "serial number" {
                # A short number is too common to hunt in every file: it is replaced as the
                # manifest's member only.
                if {[string length $original] >= 6} {
                    lappend out [list "(^|\[^A-Za-z0-9\])([quote $original])(?!\[A-Za-z0-9\])" $i]
                } else {
                    lappend out [list "(\"hw_serial\"\\s*:\\s*\")([quote $original])(?=\")" $i]
                }
            }
            "IP address" {
                lappend out [list "(^|\[^0-9.\])([quote $original])(?!\[0-9\]|\\.\[0-9\])" $i]
            }
            "hardware address" {
                set bytes [lmap b [split [normal_mac $original] :] {format %x 0x$b}]
                set colons [join [lmap b $bytes {expr {$b eq "0" ? "0{1,2}" : "0?$b"}}] :]
                lappend out [list "(?i)(^|\[^0-9A-Fa-f:\])($colons)(?!\[0-9A-Fa-f\]|:\[0-9A-Fa-f\])" $i]
                # The same address as the bytes of a firmware property: [02 03 7c ...].
                set spaced [join [lmap b $bytes {format %02x 0x$b}] {\s+}]
                lappend out [list "(?i)(\\\[\\s*|\[0-9A-Fa-f\]{2}\\s+)($spaced)(?=\\s*\\\]|\\s+\[0-9A-Fa-f\]{2})" $i.bytes]
            }
        }
        incr i
    }
    # Longer values first, so that a name inside a longer one is not taken for it.
    return [lsort -command ::sanitize::longer_first $out]
}

proc ::sanitize::longer_first {a b} {
    return [expr {[string length [lindex $b 0]] - [string length [lindex $a 0]]}]
}

# `text` with every value of the plan replaced. Each value is first marked by a token no
# text holds, then the tokens become the replacements: a replacement is never replaced.
proc ::sanitize::apply {text plan patterns} {
    if {[regexp {[\uE000\uE001]} $text]} {
        error "holds the private characters U+E000 or U+E001"
    }
    foreach item $patterns {
        lassign $item re index
        regsub -all $re $text "\\1\uE000$index\uE001" text
    }
    set map {}
    set i 0
    foreach item $plan {
        lassign $item kind original new
        lappend map "\uE000$i\uE001" $new
        if {$kind eq "hardware address"} {
            lappend map "\uE000$i.bytes\uE001" [join [lmap b [split $new :] {format %02x 0x$b}] " "]
        }
        incr i
    }
    return [string map $map $text]
}

# ---- Writing the copy

# A new file of DST: created, never opened through a name that exists.
proc ::sanitize::write_new {path data mode} {
    set f [open $path {WRONLY CREAT EXCL} [expr {$mode & 0777}]]
    fconfigure $f -translation binary
    try { puts -nonewline $f $data } finally { close $f }
}

# Whether bytes are text the values can be sought in: UTF-8 without NUL.
proc ::sanitize::is_text {data} {
    if {[string first \0 $data] >= 0} { return 0 }
    return [expr {[encoding convertto utf-8 [encoding convertfrom utf-8 $data]] eq $data}]
}

proc ::sanitize::inside {path dir} {
    set path [file split $path]
    set dir [file split $dir]
    return [expr {[lrange $path 0 [llength $dir]-1] eq $dir}]
}

# Copies SRC into DST (new, or an empty directory), replacing the site's values. Returns a
# dict: replaced (the plan), files (the relative paths that changed), kept (files copied
# unchanged because they could not be sought in, each with its reason).
proc ::sanitize::copy {src dst {dtc dtc}} {
    variable dtc_flags
    if {![file isdirectory $src]} { error "no snapshot at $src" }
    # The snapshot itself, even when named through a link; nothing below it is followed.
    set here [pwd]
    cd $src
    set src [pwd]
    cd $here
    set dst [file normalize $dst]
    if {![catch {file lstat $dst st}]} {
        set names [lsearch -all -inline -not -regexp [glob -nocomplain -tails -directory $dst * .*] {^\.\.?$}]
        if {$st(type) ne "directory" || [llength $names]} {
            error "$dst exists and is not an empty directory: give a new one"
        }
        set made 0
    } else {
        if {![file isdirectory [file dirname $dst]]} { error "no directory [file dirname $dst] to make $dst in" }
        set made 1
    }
    if {[inside $dst $src]} { error "$dst is inside the snapshot $src" }

    set entries [walk $src]
    set types {}
    foreach e $entries { dict set types {*}$e }
    set plan [plan [identity $src $types]]
    set patterns [patterns $plan]

    if {$made} { file mkdir $dst }
    set files {}
    set kept {}
    try {
        foreach e $entries {
            lassign $e rel type
            set from "$src/$rel"
            set to "$dst/$rel"
            switch -- $type {
                directory {
                    file mkdir $to
                }
                link {
                    # The text reaches ln through the environment: as a word of exec, a
                    # text such as ">FILE" or "|" would be a redirection or a pipeline.
                    # (file link refuses a link to a path that does not exist here.)
                    set ::env(TALLYD_SANITIZE_LINK) [file readlink $from]
                    try {
                        exec sh -c {exec ln -s -- "$TALLYD_SANITIZE_LINK" "$1"} sh $to
                    } finally {
                        unset ::env(TALLYD_SANITIZE_LINK)
                    }
                }
                file {
                    file stat $from st
                    set data [read_bytes $from]
                    set out $data
                    if {[string range $data 0 3] eq "\xd0\x0d\xfe\xed"} {
                        # A compiled tree: its source edited, and compiled again.
                        if {[catch {exec -ignorestderr $dtc {*}$dtc_flags -I dtb -O dts -o - $from} dts]} {
                            lappend kept $rel "dtc cannot read it: [lindex [split $dts \n] 0]"
                        } else {
                            set edited [apply $dts $plan $patterns]
                            if {$edited ne $dts} {
                                if {[catch {exec -ignorestderr $dtc {*}$dtc_flags -I dts -O dtb -o $to - << $edited} err]} {
                                    error "dtc cannot compile the edited $rel: $err"
                                }
                                file attributes $to -permissions [expr {$st(mode) & 0777}]
                                lappend files $rel
                                continue
                            }
                        }
                    } elseif {[is_text $data]} {
                        if {[catch {apply [encoding convertfrom utf-8 $data] $plan $patterns} text]} {
                            lappend kept $rel $text
                        } else {
                            set out [encoding convertto utf-8 $text]
                        }
                    } else {
                        # Bytes that are not text are copied as they are; say so when
                        # they hold a value as its text.
                        foreach item $plan {
                            lassign $item kind original
                            if {[string first [encoding convertto utf-8 $original] $data] >= 0} {
                                lappend kept $rel "not text, and it holds a $kind"
                                break
                            }
                        }
                    }
                    write_new $to $out $st(mode)
                    if {$out ne $data} { lappend files $rel }
                }
                default {
                    lappend kept $rel "a $type: not copied"
                }
            }
        }
        # Times as the capture had them, and the directories' permissions, entries before
        # their directory (writing into one moves its time).
        foreach e [lreverse $entries] {
            lassign $e rel type
            if {$type ni {file directory}} continue
            file stat "$src/$rel" st
            if {$type eq "directory"} {
                file attributes "$dst/$rel" -permissions [expr {$st(mode) & 0777}]
            }
            file mtime "$dst/$rel" $st(mtime)
        }
    } on error {message options} {
        # Only what this copy wrote goes.
        if {$made} {
            file delete -force $dst
        } else {
            foreach name [glob -nocomplain -tails -directory $dst * .*] {
                if {$name ni {. ..}} { file delete -force "$dst/$name" }
            }
        }
        return -options $options $message
    }
    return [dict create replaced $plan files $files kept $kept]
}
