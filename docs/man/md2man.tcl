# md2man.tcl IN OUT NAME SECTION VERSION SUMMARY
# Writes the manual page OUT from the Markdown document IN, so that the two never tell
# different stories. It takes what docs/commands.md uses: one "#" title, "##" sections,
# "###" subsections, paragraphs, "-" and "1." lists (continued by indented lines),
# tables, fenced blocks, `code` and [links](target).
lassign $argv in out name section version summary

proc inline {text} {
    set text [string map [list \\ \\e - \\-] $text]
    regsub -all {\[([^\]]*)\]\([^)]*\)} $text {\1} text
    regsub -all {`([^`]*)`} $text {\\fB\1\\fR} text
    regsub -all {\*\*([^*]*)\*\*} $text {\\fB\1\\fR} text
    return $text
}

# A line of the page's source: one that starts with a period or quote is text, not a request.
proc line {text} {
    if {[string match {[.']*} $text]} { set text "\\&$text" }
    return $text
}

set f [open $in r]
set lines [split [string trimright [read $f] \n] \n]
close $f

set page [list ".TH [list $name] $section [list $version] [list $name] \"Tcl commands\"" \
              .nh ".SH NAME" "$name \\- [inline $summary]"]
set described 0
set i 0
set n [llength $lines]
while {$i < $n} {
    set l [lindex $lines $i]
    if {[string trim $l] eq ""} { incr i; continue }
    if {[regexp {^# } $l]} {
        incr i
        continue
    }
    if {!$described && ![regexp {^## } $l]} {
        lappend page ".SH DESCRIPTION"
        set described 1
    }
    if {[regexp {^## (.*)$} $l -> title]} {
        set described 1
        lappend page ".SH \"[string toupper $title]\""
        incr i
        continue
    }
    if {[regexp {^### (.*)$} $l -> title]} {
        lappend page ".SS \"[inline $title]\""
        incr i
        continue
    }
    if {[string match {```*} $l]} {
        lappend page .PP ".RS 4" .nf
        for {incr i} {$i < $n && ![string match {```*} [lindex $lines $i]]} {incr i} {
            lappend page [line [string map [list \\ \\e] [lindex $lines $i]]]
        }
        lappend page .fi .RE
        incr i
        continue
    }
    if {[string match {|*} $l]} {
        # The header row and the rule under it are left out: each row is a tagged paragraph.
        incr i 2
        for {} {$i < $n && [string match {|*} [lindex $lines $i]]} {incr i} {
            set cells [lmap c [lrange [split [lindex $lines $i] |] 1 end-1] {string trim $c}]
            lappend page .TP [line [inline [join [lrange $cells 0 end-1] "  "]]] \
                [line [inline [lindex $cells end]]]
        }
        continue
    }
    set tag ""
    if {[regexp {^- (.*)$} $l -> first]} {
        set tag {.IP \(bu 2}
    } elseif {[regexp {^([0-9]+)\. (.*)$} $l -> number first]} {
        set tag ".IP $number. 4"
    } else {
        set first $l
    }
    # The paragraph or item runs to a blank line or the next block; items to the next item.
    set text [list $first]
    for {incr i} {$i < $n} {incr i} {
        set next [lindex $lines $i]
        if {[string trim $next] eq "" || [regexp {^(#|```|\||- |[0-9]+\. )} $next]} break
        if {$tag ne "" && ![string match { *} $next]} break
        lappend text [string trim $next]
    }
    lappend page [expr {$tag eq "" ? ".PP" : $tag}]
    foreach t $text { lappend page [line [inline $t]] }
}

file mkdir [file dirname $out]
set f [open $out w]
puts $f [join $page \n]
close $f
