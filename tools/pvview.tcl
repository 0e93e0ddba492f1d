# pvview.tcl: the physical view of a domain drawn as the console would show it, as an SVG
# picture or a self-contained HTML page (the picture, with each node's details on hover).
# Everything comes from the query records an agent receives: the tree is rebuilt from the
# records' (table, position) references, pictures and places from their view fields
# ("image_name", "pdistr"), states from the "post-status" and "state" properties.
#
#   source pvview.tcl
#   set tree [pvview::tree $record $name $props]   ;# after a `tallyd system` query
#   pvview::write $tree svg out.svg                 ;# or html out.html
#
# Sourced by tools/tallyd-show (--svg, --html); needs the package loaded and its cache built.

namespace eval pvview {
    # What the picture and its details show, asked for every table but the root's.
    variable props {
        post-status state status board-num type fru number_cpus memory_size number_IO_cards
        board# processor-id unit model clock-frequency icache-size dcache-size ecache-size
        size group# dimm_id board_reference_number io-controller-num scard-num slot-num
        device_type device_summary disk_count tape_count network_count errdev_count
    }
    variable view_keys {image_name pdistr view_points pv_parent link_to has_menu}

    # Geometry: a chassis of 16 board positions in rows of up to four boards; a position
    # without a board is a narrow cell, so that the rows of a domain's few boards hold all
    # sixteen. Sized so that a page 1820 pixels wide (beside the details panel) shows the
    # picture at no less than its own scale: its smallest text, 10, stays 10 pixels or more.
    variable columns 4
    variable board_w 340
    variable board_h 332
    variable empty_w 56
    variable empty_h 44
    variable gap 10
    variable margin 12
    variable top 60
    # The state of the board being drawn when it is failed or disabled: its parts take it.
    variable board_state ""
}

# ---- Reading the records

# One query record: name, child and sibling references, the six view fields. The node's
# name is known from the reply, so a name holding colons is taken off whole.
proc pvview::parse_record {record name} {
    variable view_keys
    set rest [expr {[string first "$name:" $record] == 0
                    ? [string range $record [string length "$name:"] end]
                    : [join [lrange [split $record :] 1 end] :]}]
    set fields [split $rest :]
    set view {}
    foreach key $view_keys value [lrange $fields 4 end] {
        if {$key ne "" && $value ne "null" && $value ne ""} { dict set view $key $value }
    }
    return [dict create name $name view $view \
        child [list [lindex $fields 0] [lindex $fields 2]] \
        sibling [list [lindex $fields 1] [lindex $fields 3]]]
}

# The nodes of one table in walk order (position = list index + 1), each walked once.
proc pvview::table_nodes {table} {
    variable props
    variable cache
    if {[info exists cache($table)]} { return $cache($table) }
    set width [expr {3 + [llength $props]}]
    set reply [tallyd $table 1 {*}$props]
    set list {}
    for {set i 0} {$i + $width <= [llength $reply]} {incr i $width} {
        lassign [lrange $reply $i [expr {$i + 2}]] record name index
        set node [parse_record $record $name]
        dict set node table $table
        dict set node position [expr {[llength $list] + 1}]
        set values {}
        foreach key $props value [lrange $reply [expr {$i + 3}] [expr {$i + $width - 1}]] {
            if {$value ne "--"} { dict set values $key $value }
        }
        dict set node props $values
        lappend list $node
    }
    return [set cache($table) $list]
}

# The node a (table, position) reference names, or "" for none or one that cannot be had.
proc pvview::resolve {ref} {
    lassign $ref table position
    if {$table in {null "" system} || ![string is integer -strict $position] || $position < 1} {
        return ""
    }
    return [lindex [table_nodes $table] [expr {$position - 1}]]
}

proc pvview::build {node} {
    variable seen
    set seen([dict get $node table]#[dict get $node position]) 1
    set children {}
    set ref [dict get $node child]
    while {[set child [resolve $ref]] ne ""} {
        set key [dict get $child table]#[dict get $child position]
        if {[info exists seen($key)]} break   ;# a reference that loops back ends the list
        lappend children [build $child]
        set ref [dict get $child sibling]
    }
    dict set node children $children
    return $node
}

# The whole tree from the root's record (the reply of the system query, which must not be
# asked again: it would sample anew) and the root's properties.
proc pvview::tree {record name root_props} {
    variable cache
    variable seen
    array unset cache
    array unset seen
    set root [parse_record $record $name]
    dict set root table system
    dict set root position 1
    dict set root props $root_props
    return [build $root]
}

# ---- Node facts

proc pvview::view {node key} {
    set v [dict get $node view]
    return [expr {[dict exists $v $key] ? [dict get $v $key] : ""}]
}

proc pvview::prop {node key} {
    set p [dict get $node props]
    return [expr {[dict exists $p $key] ? [dict get $p $key] : ""}]
}

proc pvview::children_named {node prefix} {
    set out {}
    foreach c [dict get $node children] {
        if {[string match $prefix* [dict get $c name]]} { lappend out $c }
    }
    return $out
}

# good, failed, disabled (any other POST verdict, or a board not active), offline (a
# processor the kernel reports offline), or none. A part of a failed or disabled board is
# drawn in the board's state unless POST failed the part itself.
proc pvview::state {node} {
    variable board_state
    set own [own_state $node]
    if {$own ne "failed" && $board_state ne "" && [dict get $node table] ne "system-board"} {
        return $board_state
    }
    return $own
}

proc pvview::own_state {node} {
    set status [prop $node post-status]
    set inactive [expr {[prop $node state] eq "inactive"}]
    if {$status eq "Failed"} { return failed }
    if {$status eq "Good"} {
        if {$inactive} { return disabled }
        return [expr {[prop $node status] eq "offline" ? "offline" : "good"}]
    }
    if {$status ne "" || $inactive} { return disabled }
    return [expr {[prop $node status] eq "offline" ? "offline" : "none"}]
}

# The state in words, so that it reads without colour: verdicts other than Good shout.
proc pvview::state_text {node} {
    set status [prop $node post-status]
    switch -- [own_state $node] {
        good { return Good }
        failed { return FAILED }
        offline { return OFFLINE }
        disabled { return [string toupper [expr {$status ne "" ? $status : "inactive"}]] }
    }
    return ""
}

# Whether a part's own state is worth words instead of its size or clock.
proc pvview::shouts {node} {
    return [expr {[own_state $node] ni {good none}}]
}

# ---- Text

# Every text and attribute value goes through here: markup characters become entities and
# characters XML cannot hold at all become U+FFFD.
proc pvview::xml {text} {
    regsub -all {[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]} $text \uFFFD text
    return [string map {& &amp; < &lt; > &gt; \" &quot; ' &#39;} $text]
}

# The details of a node, one "key: value" a line, for its tooltip and the hover panel.
proc pvview::details {node} {
    set lines [list "[dict get $node name]  ([dict get $node table] [dict get $node position])"]
    dict for {key value} [dict merge [dict get $node view] [dict get $node props]] {
        lappend lines "$key: $value"
    }
    return [join $lines \n]
}

# ---- Drawing

proc pvview::emit {text} {
    variable out
    append out $text \n
}

proc pvview::text {x y text {class ""}} {
    set c [expr {$class eq "" ? "" : " class=\"[xml $class]\""}]
    emit "<text x=\"$x\" y=\"$y\"$c>[xml $text]</text>"
}

# Opens the group of one drawn node with its box; close it with end_node.
proc pvview::begin_node {kind node label x y w h} {
    variable serial
    set attrs [list class "pv-node pv-[state $node]" data-kind $kind \
        data-name [dict get $node name] data-label $label data-image [view $node image_name] \
        data-status [prop $node post-status] id pv-[incr serial] tabindex 0]
    set a ""
    # In attributes white space is kept as references, or the parser folds it into blanks.
    foreach {k v} $attrs { append a " $k=\"[string map {\n &#10; \r &#13; \t &#9;} [xml $v]]\"" }
    emit "<g$a>"
    emit "<title>[xml [details $node]]</title>"
    if {$kind eq "fibmod"} {
        set r [expr {$w / 2.0}]
        emit "<circle class=\"pv-box\" cx=\"[expr {$x + $r}]\" cy=\"[expr {$y + $r}]\" r=\"$r\"/>"
    } else {
        emit "<rect class=\"pv-box\" x=\"$x\" y=\"$y\" width=\"$w\" height=\"$h\" rx=\"3\"/>"
    }
}

proc pvview::end_node {} { emit "</g>" }

# Position numbers from a place text, or "" when the text does not give one.
proc pvview::number_in {pattern text} {
    if {[regexp $pattern $text -> n] && [string is integer -strict $n]} { return [scan $n %d] }
    return ""
}

# Nodes placed by their number; those without one, or with one already taken, fill the
# free places left to right. Returns place -> node.
proc pvview::place {nodes numbers} {
    set placed {}
    set rest {}
    foreach node $nodes n $numbers {
        if {$n ne "" && $n >= 0 && ![dict exists $placed $n]} {
            dict set placed $n $node
        } else {
            lappend rest $node
        }
    }
    set i 0
    foreach node $rest {
        while {[dict exists $placed $i]} { incr i }
        dict set placed $i $node
    }
    return $placed
}

proc pvview::places_needed {placed minimum} {
    set n $minimum
    foreach k [dict keys $placed] { if {$k + 1 > $n} { set n [expr {$k + 1}] } }
    return $n
}

proc pvview::draw_cpus {board x y w} {
    set cpus [children_named $board cpu-unit]
    set numbers {}
    foreach c $cpus { lappend numbers [number_in {^proc(\d+)$} [view $c pdistr]] }
    set placed [place $cpus $numbers]
    set n [places_needed $placed 4]
    set cw [expr {($w - ($n - 1) * 6.0) / $n}]
    for {set p 0} {$p < $n} {incr p} {
        set cx [format %.1f [expr {$x + $p * ($cw + 6)}]]
        if {![dict exists $placed $p]} {
            emit "<rect class=\"pv-empty\" x=\"$cx\" y=\"$y\" width=\"[format %.1f $cw]\" height=\"46\" rx=\"3\"/>"
            text [expr {$cx + 4}] [expr {$y + 13}] "proc$p" pv-faint
            text [expr {$cx + 4}] [expr {$y + 26}] "empty" pv-faint
            continue
        }
        set cpu [dict get $placed $p]
        set label [view $cpu pdistr]
        begin_node cpu $cpu $label $cx $y [format %.1f $cw] 46
        text [expr {$cx + 4}] [expr {$y + 13}] [expr {$label ne "" ? $label : "proc?"}] pv-strong
        text [expr {$cx + 4}] [expr {$y + 26}] [dict get $cpu name] pv-small
        set mhz [prop $cpu clock-frequency]
        text [expr {$cx + 4}] [expr {$y + 39}] [expr {[shouts $cpu] ? [state_text $cpu]
            : ($mhz ne "" ? "$mhz MHz" : "")}] pv-small
        end_node
    }
}

proc pvview::draw_memory {board x y w} {
    set units [children_named $board mem-unit]
    if {$units eq ""} {
        text [expr {$x + 4}] [expr {$y + 13}] "no memory unit" pv-faint
        return
    }
    set unit [lindex $units 0]
    begin_node mem-unit $unit [view $unit pdistr] $x $y $w 106
    set size [prop $unit size]
    text [expr {$x + 4}] [expr {$y + 12}] "[dict get $unit name][expr {$size ne "" ? "  $size MB" : ""}]  [state_text $unit]" pv-small
    set groups [children_named $unit mem-group]
    set numbers {}
    foreach g $groups { lappend numbers [number_in {\.(\d+)$} [prop $g group#]] }
    set placed [place $groups $numbers]
    set n [places_needed $placed 4]
    set gw [expr {($w - 8 - ($n - 1) * 4.0) / $n}]
    for {set g 0} {$g < $n} {incr g} {
        set gx [format %.1f [expr {$x + 4 + $g * ($gw + 4)}]]
        set gy [expr {$y + 16}]
        if {![dict exists $placed $g]} {
            emit "<rect class=\"pv-empty\" x=\"$gx\" y=\"$gy\" width=\"[format %.1f $gw]\" height=\"86\" rx=\"2\"/>"
            text [expr {$gx + 3}] [expr {$gy + 11}] "group $g" pv-faint
            text [expr {$gx + 3}] [expr {$gy + 22}] "none" pv-faint
            continue
        }
        set group [dict get $placed $g]
        begin_node mem-group $group "group $g" $gx $gy [format %.1f $gw] 86
        set gsize [prop $group size]
        set note [expr {[shouts $group] ? [state_text $group] : ($gsize ne "" ? "$gsize MB" : "")}]
        text [expr {$gx + 3}] [expr {$gy + 11}] "group $g" pv-strong-small
        text [expr {$gx + 3}] [expr {$gy + 22}] $note pv-small
        draw_dimms $group [expr {$gx + 3}] [expr {$gy + 26}] [expr {$gw - 6}]
        end_node
    }
    end_node
}

# Modules two by two, each marked by its slot in the group (the m of its place MMg_m; the
# whole place is its label and in its details).
proc pvview::draw_dimms {group x y w} {
    set dimms [children_named $group dimm(]
    set numbers {}
    foreach d $dimms { lappend numbers [number_in {^MM\d+_(\d+)$} [view $d pdistr]] }
    set placed [place $dimms $numbers]
    set n [places_needed $placed 8]
    set rows [expr {($n + 1) / 2}]
    set dw [expr {($w - 3) / 2.0}]
    set dh [expr {min(13.0, (58.0 - ($rows - 1) * 2) / $rows)}]
    dict for {m dimm} $placed {
        set dx [format %.1f [expr {$x + ($m % 2) * ($dw + 3)}]]
        set dy [format %.1f [expr {$y + ($m / 2) * ($dh + 2)}]]
        set label [view $dimm pdistr]
        begin_node dimm $dimm $label $dx $dy [format %.1f $dw] [format %.1f $dh]
        text [expr {$dx + 3}] [format %.1f [expr {$dy + $dh - 3}]] $m pv-small
        end_node
    }
}

proc pvview::draw_io {board x y w} {
    set units [children_named $board io-unit]
    if {$units eq ""} {
        text [expr {$x + 4}] [expr {$y + 13}] "no I/O unit" pv-faint
        return
    }
    set unit [lindex $units 0]
    set controllers [dict get $unit children]
    # Controller k from "io-controller-num" (b.k), else from its cards' places.
    set numbers {}
    foreach c $controllers {
        set k [number_in {\.(\d+)$} [prop $c io-controller-num]]
        if {$k eq ""} {
            foreach card [dict get $c children] {
                set k [number_in {^[a-z]+-card-(\d+)\.\d+$} [view $card pdistr]]
                if {$k ne ""} break
            }
        }
        lappend numbers $k
    }
    set placed [place $controllers $numbers]
    set rows [places_needed $placed 2]
    set rh 52
    set h [expr {18 + $rows * $rh}]
    begin_node io-unit $unit [view $unit pdistr] $x $y $w $h
    set cards [prop $unit number_IO_cards]
    text [expr {$x + 4}] [expr {$y + 12}] "[dict get $unit name]  [view $unit image_name][expr {$cards ne "" ? "  $cards cards" : ""}]" pv-small
    for {set k 0} {$k < $rows} {incr k} {
        set ry [expr {$y + 16 + $k * $rh}]
        if {![dict exists $placed $k]} {
            text [expr {$x + 6}] [expr {$ry + 11}] "controller $k: none" pv-faint
            continue
        }
        set ctrl [dict get $placed $k]
        begin_node controller $ctrl "controller $k" [expr {$x + 3}] $ry [expr {$w - 6}] [expr {$rh - 2}]
        text [expr {$x + 6}] [expr {$ry + 11}] "[dict get $ctrl name] (controller $k)  [state_text $ctrl]" pv-small
        draw_cards $ctrl [expr {$x + 6}] [expr {$ry + 13}] [expr {$w - 12}]
        end_node
    }
    end_node
}

proc pvview::draw_cards {ctrl x y w} {
    set cards [dict get $ctrl children]
    set numbers {}
    foreach c $cards { lappend numbers [number_in {^[a-z]+-card-\d+\.(\d+)$} [view $c pdistr]] }
    set placed [place $cards $numbers]
    set n [places_needed $placed 4]
    set cw [expr {($w - ($n - 1) * 4.0) / $n}]
    for {set s 0} {$s < $n} {incr s} {
        set cx [format %.1f [expr {$x + $s * ($cw + 4)}]]
        if {![dict exists $placed $s]} {
            emit "<rect class=\"pv-empty\" x=\"$cx\" y=\"$y\" width=\"[format %.1f $cw]\" height=\"35\" rx=\"2\"/>"
            text [expr {$cx + 3}] [expr {$y + 11}] "slot $s" pv-faint
            continue
        }
        set card [dict get $placed $s]
        set label [view $card pdistr]
        begin_node card $card $label $cx $y [format %.1f $cw] 35
        set image [view $card image_name]
        text [expr {$cx + 3}] [expr {$y + 11}] [expr {$image ne "" ? $image : [dict get $card name]}] pv-strong-small
        text [expr {$cx + 3}] [expr {$y + 22}] [expr {$label ne "" ? $label : "slot ?"}] pv-small
        if {[shouts $card]} { text [expr {$cx + 3}] [expr {$y + 32}] [state_text $card] pv-strong-small }
        draw_fibmods $card [expr {$cx + $cw - 3}] [expr {$y + 3}]
        end_node
    }
}

# Fibre-channel modules, a small circle each: the children of the card's own first child
# that have a picture.
proc pvview::draw_fibmods {card right y} {
    set fc [lindex [dict get $card children] 0]
    if {$fc eq ""} return
    set i 0
    foreach mod [dict get $fc children] {
        if {[view $mod image_name] ne "fibmod"} continue
        set mx [expr {$right - 9 - $i * 12}]
        begin_node fibmod $mod [view $mod pdistr] $mx $y 9 9
        end_node
        incr i
    }
}

proc pvview::draw_board {board x y} {
    variable board_w
    variable board_h
    variable board_state
    set label [view $board pdistr]
    begin_node board $board $label $x $y $board_w $board_h
    text [expr {$x + 10}] [expr {$y + 18}] [dict get $board name] pv-title
    set line [list $label [state_text $board]]
    if {[prop $board state] ne ""} { lappend line [prop $board state] }
    text [expr {$x + 10}] [expr {$y + 33}] [join [lsearch -all -inline -not $line {}] "  \u00b7  "] pv-small
    set own [state $board]
    set board_state [expr {$own in {failed disabled} ? $own : ""}]
    set inner [expr {$board_w - 20}]
    draw_cpus $board [expr {$x + 10}] [expr {$y + 40}] $inner
    draw_memory $board [expr {$x + 10}] [expr {$y + 92}] $inner
    draw_io $board [expr {$x + 10}] [expr {$y + 204}] $inner
    set board_state ""
    end_node
}

proc pvview::style {} {
    return {
text { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 11px; fill: #222; }
.pv-title { font-size: 14px; font-weight: bold; }
.pv-heading { font-size: 16px; font-weight: bold; }
.pv-strong { font-weight: bold; }
.pv-small { font-size: 10px; }
.pv-strong-small { font-size: 10px; font-weight: bold; }
.pv-faint { font-size: 10px; fill: #777; }
.pv-box { fill: #fff; stroke: #555; stroke-width: 1; }
.pv-chassis > .pv-box { fill: #f4f4f4; stroke: #333; stroke-width: 2; }
.pv-good > .pv-box { fill: #eaf5ea; stroke: #2e7d32; }
.pv-offline > .pv-box { fill: #fff4d6; stroke: #b26a00; stroke-width: 2; stroke-dasharray: 8 2 2 2; }
.pv-failed > .pv-box { fill: url(#pv-hatch-failed); stroke: #c62828; stroke-width: 2.5; stroke-dasharray: 6 3; }
.pv-disabled > .pv-box { fill: url(#pv-hatch-disabled); stroke: #757575; stroke-width: 1.5; stroke-dasharray: 2 2; }
.pv-node[data-kind="dimm"] > .pv-box, .pv-node[data-kind="fibmod"] > .pv-box { stroke-width: 1.2; }
rect.pv-empty { fill: none; stroke: #bbb; stroke-dasharray: 3 3; }
.pv-node:hover > .pv-box, .pv-node:focus > .pv-box { stroke: #1565c0; stroke-width: 3; }
.pv-node:focus { outline: none; }
}
}

proc pvview::defs {} {
    return {<defs>
<pattern id="pv-hatch-failed" width="10" height="10" patternUnits="userSpaceOnUse">
<rect width="10" height="10" fill="#fdf0ef"/><path d="M0 0L10 10M10 0L0 10" stroke="#ef9a9a" stroke-width="0.8"/>
</pattern>
<pattern id="pv-hatch-disabled" width="6" height="6" patternUnits="userSpaceOnUse">
<rect width="6" height="6" fill="#f1f1f1"/><path d="M0 6L6 0" stroke="#bdbdbd" stroke-width="1"/>
</pattern>
</defs>}
}

# The legend: every mark the picture uses, by its glyph and its words. Texts are measured
# at a generous 6 units a character, so that items never overlap.
proc pvview::legend {x y} {
    set lx $x
    foreach {glyph words} {
        pv-good "Good"
        pv-failed "FAILED (POST)"
        pv-disabled "not in use: UNUSED, BLACKLISTED, ... (POST), inactive"
        pv-offline "OFFLINE processor (kernel)"
        empty "empty"
        fibmod "fibre-channel module"
        dimm "memory module, by slot"
    } {
        switch -- $glyph {
            empty { emit "<rect class=\"pv-empty\" x=\"$lx\" y=\"$y\" width=\"22\" height=\"12\" rx=\"2\"/>" }
            fibmod { emit "<g class=\"pv-good\"><circle class=\"pv-box\" cx=\"[expr {$lx + 11}]\" cy=\"[expr {$y + 6}]\" r=\"5\"/></g>" }
            dimm {
                emit "<g class=\"pv-good\"><rect class=\"pv-box\" x=\"$lx\" y=\"$y\" width=\"22\" height=\"13\" rx=\"2\"/></g>"
                text [expr {$lx + 3}] [expr {$y + 10}] 3 pv-small
            }
            default { emit "<g class=\"$glyph\"><rect class=\"pv-box\" x=\"$lx\" y=\"$y\" width=\"22\" height=\"12\" rx=\"2\"/></g>" }
        }
        text [expr {$lx + 28}] [expr {$y + 10}] $words pv-small
        set lx [expr {$lx + 28 + int(ceil([string length $words] * 6.0)) + 16}]
    }
}

# The SVG text of the whole picture. It scales to the width of what holds it (the page's
# column, the window for the picture alone).
proc pvview::svg {tree} {
    variable out ""
    variable serial 0
    variable columns
    variable board_w
    variable board_h
    variable empty_w
    variable empty_h
    variable gap
    variable margin
    variable top
    variable board_state ""

    # Boards by their position sbN; one without a usable position takes a free one.
    set boards [children_named $tree system-board]
    set numbers {}
    foreach b $boards { lappend numbers [number_in {^sb(\d+)$} [view $b pdistr]] }
    set placed [place $boards $numbers]
    set count [places_needed $placed 16]

    # Positions in order, in rows as wide as four boards: {position x y kind} where kind
    # is board or empty; a row holding a board is a board high, others an empty cell high.
    set row_w [expr {$columns * $board_w + ($columns - 1) * $gap}]
    set cells {}
    set row {}
    set x 0
    set y $top
    set rows {}
    for {set i 0} {$i <= $count} {incr i} {
        set w [expr {$i == $count ? 0 : ([dict exists $placed $i] ? $board_w : $empty_w)}]
        if {$i == $count || ($row ne "" && $x + $w > $row_w)} {
            set tall 0
            foreach cell $row { if {[lindex $cell 2] eq "board"} { set tall 1 } }
            set h [expr {$tall ? $board_h : $empty_h}]
            foreach cell $row { lappend cells [linsert $cell 2 $y] $h }
            set y [expr {$y + $h + $gap}]
            set row {}
            set x 0
            if {$i == $count} break
        }
        lappend row [list $i [expr {$margin + $x}] [expr {$w == $board_w ? "board" : "empty"}]]
        set x [expr {$x + $w + $gap}]
    }
    set width [expr {2 * $margin + $row_w}]
    set height [expr {$y - $gap + $margin}]
    emit "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" viewBox=\"0 0 $width $height\" class=\"pv-picture\">"
    emit "<style>[style]</style>"
    emit [defs]
    set title [list [dict get $tree name]]
    foreach key {hostname platform} {
        if {[prop $tree $key] ne ""} { lappend title [prop $tree $key] }
    }
    begin_node chassis $tree [view $tree image_name] 2 2 [expr {$width - 4}] [expr {$height - 4}]
    text $margin 26 "[join $title "  \u00b7  "]  (view: [view $tree view_points])" pv-heading
    legend $margin 38

    foreach {cell h} $cells {
        lassign $cell i x y kind
        emit "<g class=\"pv-position\" data-position=\"$i\">"
        if {$kind eq "board"} {
            draw_board [dict get $placed $i] $x $y
        } else {
            emit "<rect class=\"pv-empty\" x=\"$x\" y=\"$y\" width=\"$empty_w\" height=\"$h\" rx=\"3\"/>"
            text [expr {$x + 5}] [expr {$y + 15}] "sb$i" pv-faint
            text [expr {$x + 5}] [expr {$y + 29}] "no board" pv-faint
        }
        emit "</g>"
    }
    end_node
    emit "</svg>"
    return $out
}

# A page holding the picture, a legend of states and a panel with the details of the node
# under the pointer (or focused from the keyboard).
proc pvview::html {tree} {
    set picture [svg $tree]
    set title "Physical view of [dict get $tree name]"
    if {[prop $tree hostname] ne ""} { append title " [prop $tree hostname]" }
    set title [xml $title]
    return "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<title>$title</title>
<style>
body { font-family: \"DejaVu Sans\", Verdana, sans-serif; margin: 12px; color: #222; }
h1 { font-size: 18px; margin: 0 0 8px; }
.pv-layout { display: flex; align-items: flex-start; gap: 12px; }
.pv-wrap { flex: 1 1 auto; min-width: 0; }
.pv-wrap svg { display: block; width: 100%; height: auto; }
#pv-details { position: sticky; top: 8px; flex: 0 0 300px; box-sizing: border-box; white-space: pre-wrap;
  overflow-wrap: anywhere; font: 12px \"DejaVu Sans Mono\", monospace; background: #fafafa;
  border: 1px solid #ccc; padding: 8px; margin: 0; }
</style>
</head>
<body>
<h1>$title</h1>
<div class=\"pv-layout\">
<div class=\"pv-wrap\">
$picture</div>
<pre id=\"pv-details\" aria-live=\"polite\">Point at a board, processor, memory module or card to see its details.</pre>
</div>
<script>
(function () {
  window.addEventListener('error', function (e) {
    document.body.setAttribute('data-pv-error', String(e.message));
  });
  var panel = document.getElementById('pv-details');
  var picture = document.querySelector('svg.pv-picture');
  function show(event) {
    var node = event.target.closest('.pv-node');
    if (!node) return;
    var title = node.querySelector(':scope > title');
    panel.textContent = title ? title.textContent : '';
  }
  picture.addEventListener('mouseover', show);
  picture.addEventListener('focusin', show);
  document.body.setAttribute('data-pv-ready', String(picture.querySelectorAll('.pv-node').length));
})();
</script>
</body>
</html>
"
}

# Writes the picture (kind svg) or the page (kind html) to a file, in UTF-8.
proc pvview::write {tree kind path} {
    switch -- $kind {
        svg { set text "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n[svg $tree]" }
        html { set text [html $tree] }
        default { error "unknown picture kind $kind" }
    }
    set f [open $path w]
    fconfigure $f -encoding utf-8 -translation lf
    puts -nonewline $f $text
    close $f
}
