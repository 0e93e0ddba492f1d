# JSON for the tools: a strict reader (RFC 8259, UTF-8, errors with line and column, as
# the library's own reader is strict) and a writer that always produces valid JSON.
#
# Values are tagged lists: {obj {key value ...}}, {arr {value ...}}, {str TEXT},
# {num TEXT}, {bool 0|1}, {null}. Object members keep their order; a repeated key keeps
# its last value, as the library's reader does.

# Every control character (C0, DEL, C1) and the two line separators some readers take
# for line ends are written as escapes.
namespace eval ::tjson {
    variable escapes
    set escapes [list \\ \\\\ \" \\\" \b \\b \f \\f \n \\n \r \\r \t \\t]
    for {set code 0} {$code < 160} {incr code} {
        if {$code == 32} { set code 127 }
        set ch [format %c $code]
        if {$ch in {\b \f \n \r \t}} continue
        lappend escapes $ch [format \\u%04x $code]
    }
    lappend escapes \u2028 \\u2028 \u2029 \\u2029
}

proc ::tjson::quote {text} {
    variable escapes
    set out [string map $escapes $text]
    # Lone surrogates cannot be written as UTF-8; as escapes they stay valid JSON text.
    if {[regexp {[\ud800-\udfff]} $out]} {
        set fixed ""
        foreach ch [split $out ""] {
            scan $ch %c code
            append fixed [expr {$code >= 0xd800 && $code <= 0xdfff ? [format \\u%04x $code] : $ch}]
        }
        set out $fixed
    }
    return "\"$out\""
}

# Constructors, so callers need not spell the tags.
proc ::tjson::str {text} { return [list str $text] }
proc ::tjson::num {text} {
    if {![regexp {^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?$} $text]} {
        error "not a JSON number: $text"
    }
    return [list num $text]
}
proc ::tjson::bool {flag} { return [list bool [expr {$flag ? 1 : 0}]] }
proc ::tjson::null {} { return [list null] }
proc ::tjson::arr {items} { return [list arr $items] }
proc ::tjson::obj {pairs} { return [list obj $pairs] }
# An object whose members are all texts, from a Tcl dict.
proc ::tjson::strings {dict} {
    set pairs {}
    dict for {key value} $dict { lappend pairs $key [str $value] }
    return [obj $pairs]
}

# The text of a value, two spaces per level.
proc ::tjson::write {value {indent ""}} {
    set rest [lassign $value tag]
    set inner "$indent  "
    switch -- $tag {
        str { return [quote [lindex $rest 0]] }
        num { return [lindex [num [lindex $rest 0]] 1] }
        bool { return [expr {[lindex $rest 0] ? "true" : "false"}] }
        null { return null }
        arr {
            set items [lindex $rest 0]
            if {[llength $items] == 0} { return {[]} }
            set out {}
            foreach item $items { lappend out "$inner[write $item $inner]" }
            return "\[\n[join $out ,\n]\n$indent\]"
        }
        obj {
            set pairs [lindex $rest 0]
            if {[llength $pairs] == 0} { return "{}" }
            set out {}
            foreach {key item} $pairs { lappend out "$inner[quote $key]: [write $item $inner]" }
            return "{\n[join $out ,\n]\n$indent}"
        }
        default { error "not a JSON value: $value" }
    }
}

# --- reading ---

# Parses `text` (already decoded); errors read "line L, column C: what".
proc ::tjson::parse {text} {
    variable src $text
    variable pos 0
    skip_space
    set value [parse_value]
    skip_space
    if {$pos < [string length $src]} { fail "unexpected text after the value" }
    return $value
}

# Reads a file as UTF-8, refusing bytes that are not UTF-8 (the library's reader does).
proc ::tjson::parse_file {path} {
    set f [open $path rb]
    set bytes [read $f]
    close $f
    set text [encoding convertfrom utf-8 $bytes]
    if {[encoding convertto utf-8 $text] ne $bytes} {
        # The first byte where a round trip differs is the first invalid one.
        set good [encoding convertto utf-8 $text]
        set i 0
        while {[string index $good $i] eq [string index $bytes $i]} { incr i }
        variable src [encoding convertfrom utf-8 [string range $bytes 0 [expr {$i - 1}]]]
        variable pos [string length $src]
        fail "invalid UTF-8"
    }
    return [parse $text]
}

proc ::tjson::fail {message} {
    variable src
    variable pos
    set before [string range $src 0 [expr {$pos - 1}]]
    set line [expr {[regexp -all \n $before] + 1}]
    set column [expr {$pos - [string last \n $before]}]
    return -code error -errorcode {TJSON PARSE} "line $line, column $column: $message"
}

proc ::tjson::skip_space {} {
    variable src
    variable pos
    if {[regexp -start $pos -indices {\A[ \t\n\r]*} $src range]} {
        set pos [expr {[lindex $range 1] + 1}]
    }
}

proc ::tjson::parse_value {} {
    variable src
    variable pos
    set ch [string index $src $pos]
    switch -- $ch {
        "\{" { return [parse_object] }
        "\[" { return [parse_array] }
        "\"" { return [list str [parse_string]] }
        "" { fail "unexpected end of text, a value was expected" }
    }
    foreach {word value} {true {bool 1} false {bool 0} null {null}} {
        if {[string range $src $pos [expr {$pos + [string length $word] - 1}]] eq $word} {
            incr pos [string length $word]
            return $value
        }
    }
    if {[regexp -start $pos {\A-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?} $src number]
        && $number ne "" && $number ne "-"} {
        incr pos [string length $number]
        # "01", "1." and "1e" are not numbers: a digit, "." or "e" may not follow.
        if {[regexp {[0-9.eE]} [string index $src $pos]]} { fail "invalid number" }
        return [list num $number]
    }
    fail "unexpected [describe $ch], a value was expected"
}

proc ::tjson::describe {ch} {
    if {$ch eq ""} { return "end of text" }
    scan $ch %c code
    if {$code < 32 || $code == 127} { return [format "character U+%04X" $code] }
    return "'$ch'"
}

proc ::tjson::parse_object {} {
    variable src
    variable pos
    incr pos
    set pairs {}
    skip_space
    if {[string index $src $pos] eq "\}"} { incr pos; return [list obj {}] }
    while 1 {
        skip_space
        if {[string index $src $pos] ne "\""} {
            fail "unexpected [describe [string index $src $pos]], a member name was expected"
        }
        set key [parse_string]
        skip_space
        if {[string index $src $pos] ne ":"} {
            fail "unexpected [describe [string index $src $pos]], ':' was expected"
        }
        incr pos
        skip_space
        set value [parse_value]
        # The last of a repeated name wins, in the place of its first appearance.
        set at [lsearch -exact [dict keys $pairs] $key]
        if {$at >= 0} { dict set pairs $key $value } else { lappend pairs $key $value }
        skip_space
        set ch [string index $src $pos]
        incr pos
        if {$ch eq "\}"} { return [list obj $pairs] }
        if {$ch ne ","} { incr pos -1; fail "unexpected [describe $ch], ',' or '\}' was expected" }
    }
}

proc ::tjson::parse_array {} {
    variable src
    variable pos
    incr pos
    set items {}
    skip_space
    if {[string index $src $pos] eq "\]"} { incr pos; return [list arr {}] }
    while 1 {
        skip_space
        lappend items [parse_value]
        skip_space
        set ch [string index $src $pos]
        incr pos
        if {$ch eq "\]"} { return [list arr $items] }
        if {$ch ne ","} { incr pos -1; fail "unexpected [describe $ch], ',' or '\]' was expected" }
    }
}

proc ::tjson::parse_string {} {
    variable src
    variable pos
    incr pos
    set out ""
    while 1 {
        # A run of plain characters at once.
        if {[regexp -start $pos -indices {\A[^\"\\\x00-\x1f]+} $src range]} {
            append out [string range $src {*}$range]
            set pos [expr {[lindex $range 1] + 1}]
        }
        set ch [string index $src $pos]
        if {$ch eq "\""} { incr pos; return $out }
        if {$ch eq ""} { fail "unexpected end of text inside a string" }
        if {$ch ne "\\"} { fail "unescaped [describe $ch] inside a string" }
        set esc [string index $src [incr pos]]
        switch -- $esc {
            \" - \\ - / { append out $esc; incr pos }
            b { append out \b; incr pos }
            f { append out \f; incr pos }
            n { append out \n; incr pos }
            r { append out \r; incr pos }
            t { append out \t; incr pos }
            u {
                set code [hex4]
                if {$code >= 0xdc00 && $code <= 0xdfff} { fail "a low surrogate without its high one" }
                if {$code >= 0xd800 && $code <= 0xdbff} {
                    if {[string range $src $pos [expr {$pos + 1}]] ne "\\u"} {
                        fail "a high surrogate without its low one"
                    }
                    incr pos
                    set low [hex4]
                    if {$low < 0xdc00 || $low > 0xdfff} { fail "a high surrogate without its low one" }
                    # Tcl 8.6 holds only the basic plane: the pair stays as two characters.
                    append out [format %c $code][format %c $low]
                } else {
                    append out [format %c $code]
                }
            }
            default { fail "invalid escape \\[string map {\n {}} $esc]" }
        }
    }
}

# The four hex digits after "\u" (pos is at the "u"); pos moves past them.
proc ::tjson::hex4 {} {
    variable src
    variable pos
    set digits [string range $src [expr {$pos + 1}] [expr {$pos + 4}]]
    if {![regexp {^[0-9a-fA-F]{4}$} $digits]} { fail "\\u needs four hex digits" }
    incr pos 5
    return [expr {"0x$digits"}]
}

# Helpers for reading parsed values.
proc ::tjson::tag {value} { return [lindex $value 0] }
proc ::tjson::text {value} { return [lindex $value 1] }
# The members of an object as a dict (name -> tagged value).
proc ::tjson::members {value} { return [lindex $value 1] }
