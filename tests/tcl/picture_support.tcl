# Helpers for the physical-view picture: its drawn nodes read back from SVG or DOM text,
# what the query records say they should be, and a headless browser to load it in.
namespace eval ::pic {}

# A picture or page as written: UTF-8.
proc ::pic::read {path} {
    set f [open $path r]
    fconfigure $f -encoding utf-8
    set text [::read $f]
    close $f
    return $text
}

# Every drawn node (a <g> with a data-kind) as a dict of its attributes, entities decoded.
proc ::pic::nodes {text} {
    set out {}
    foreach tag [regexp -all -inline {<g\s[^>]*>} $text] {
        set attrs {}
        foreach {- key value} [regexp -all -inline {([a-z-]+)="([^"]*)"} $tag] {
            dict set attrs $key [string map {&lt; < &gt; > &quot; \" &#39; ' &amp; &} $value]
        }
        if {[dict exists $attrs data-kind]} { lappend out $attrs }
    }
    return $out
}

# "name label" of the drawn nodes of one kind, sorted.
proc ::pic::pairs {nodes kind} {
    set out {}
    foreach n $nodes {
        if {[dict get $n data-kind] eq $kind} {
            lappend out [list [dict get $n data-name] [dict get $n data-label]]
        }
    }
    return [lsort $out]
}

# The drawn node of that name, or an empty dict.
proc ::pic::node {nodes name} {
    foreach n $nodes {
        if {[dict get $n data-name] eq $name} { return $n }
    }
    return {}
}

# "name pdistr" of every node of a cache table, from the query records (the package must
# be loaded and a system query made). View fields are the last six of a record.
proc ::pic::expected {table} {
    set out {}
    foreach {record name index} [tallyd $table 1] {
        set pdistr [lindex [split $record :] end-4]
        lappend out [list $name [expr {$pdistr eq "null" ? "" : $pdistr}]]
    }
    return [lsort $out]
}

# The browser: TALLYD_CHROMIUM, else chromium on the PATH; "" when there is none.
proc ::pic::chromium {} {
    if {[info exists ::env(TALLYD_CHROMIUM)] && $::env(TALLYD_CHROMIUM) ne ""} {
        return [auto_execok $::env(TALLYD_CHROMIUM)]
    }
    foreach name {chromium chromium-browser} {
        set path [auto_execok $name]
        if {$path ne ""} { return $path }
    }
    return ""
}

# Runs the headless browser on a file with the given mode arguments (--dump-dom,
# --screenshot=...), in a fresh empty profile, and returns what it printed on stdout.
# Not our sanitizer runtime: the browser is not instrumented.
proc ::pic::browser {file args} {
    set profile [file join $::dom::root chromium-profile-[incr ::pic::runs]]
    file delete -force $profile
    file mkdir $profile
    set flags [list --headless --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir=$profile]
    # The sandbox cannot start as root; everyone else keeps it.
    if {[exec id -u] eq "0"} { lappend flags --no-sandbox }
    set cmd [list env -u LD_PRELOAD -u ASAN_OPTIONS timeout 120 {*}[chromium] {*}$flags {*}$args \
        file://[file normalize $file]]
    # The browser talks on stderr about buses and services it does not find: kept apart,
    # shown only when it fails.
    set log $profile.log
    set rc [catch {exec {*}$cmd 2>$log} out]
    file delete -force $profile
    if {$rc} { error "browser failed: $out\n[::dom::read_file $log]" }
    file delete $log
    return $out
}
