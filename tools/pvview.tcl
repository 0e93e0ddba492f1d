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
        post-status state board-num type fru number_cpus memory_size number_IO_cards
        board# processor-id unit model clock-frequency icache-size dcache-size ecache-size
        size group# dimm_id board_reference_number io-controller-num scard-num slot-num
        device_type device_summary disk_count tape_count network_count errdev_count
    }
    variable view_keys {image_name pdistr view_points pv_parent link_to has_menu}

    # Geometry: a chassis of 16 board positions, four by four.
    variable columns 4
    variable board_w 330
    variable board_h 356
    variable gap 16
    variable margin 20
    variable top 64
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

# good, failed, disabled (any other POST verdict, or a board not active), or none.
proc pvview::state {node} {
    set status [prop $node post-status]
    set inactive [expr {[prop $node state] eq "inactive"}]
    if {$status eq "Failed"} { return failed }
    if {$status eq "Good"} { return [expr {$inactive ? "disabled" : "good"}] }
    if {$status ne "" || $inactive} { return disabled }
    return none
}

# The state in words, so that it reads without colour: verdicts other than Good shout.
proc pvview::state_text {node} {
    set status [prop $node post-status]
    switch -- [state $node] {
        good { return Good }
        failed { return FAILED }
        disabled { return [string toupper [expr {$status ne "" ? $status : "inactive"}]] }
    }
    return ""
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
    emit "<rect class=\"pv-box\" x=\"$x\" y=\"$y\" width=\"$w\" height=\"$h\" rx=\"3\"/>"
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
            emit "<rect class=\"pv-empty\" x=\"$cx\" y=\"$y\" width=\"[format %.1f $cw]\" height=\"50\" rx=\"3\"/>"
            text [expr {$cx + 4}] [expr {$y + 14}] "proc$p" pv-faint
            text [expr {$cx + 4}] [expr {$y + 28}] "empty" pv-faint
            continue
        }
        set cpu [dict get $placed $p]
        set label [view $cpu pdistr]
        begin_node cpu $cpu $label $cx $y [format %.1f $cw] 50
        text [expr {$cx + 4}] [expr {$y + 14}] [expr {$label ne "" ? $label : "proc?"}] pv-strong
        text [expr {$cx + 4}] [expr {$y + 27}] [dict get $cpu name] pv-small
        set mhz [prop $cpu clock-frequency]
        text [expr {$cx + 4}] [expr {$y + 40}] [expr {[state $cpu] in {good none}
            ? ($mhz ne "" ? "$mhz MHz" : "") : [state_text $cpu]}] pv-small
        end_node
    }
}

proc pvview::draw_memory {board x y w} {
    set units [children_named $board mem-unit]
    if {$units eq ""} {
        text [expr {$x + 4}] [expr {$y + 14}] "no memory unit" pv-faint
        return
    }
    set unit [lindex $units 0]
    begin_node mem-unit $unit [view $unit pdistr] $x $y $w 122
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
        set gy [expr {$y + 18}]
        if {![dict exists $placed $g]} {
            emit "<rect class=\"pv-empty\" x=\"$gx\" y=\"$gy\" width=\"[format %.1f $gw]\" height=\"100\" rx=\"2\"/>"
            text [expr {$gx + 3}] [expr {$gy + 11}] "group $g: none" pv-faint
            continue
        }
        set group [dict get $placed $g]
        begin_node mem-group $group "group $g" $gx $gy [format %.1f $gw] 100
        set gsize [prop $group size]
        set note [expr {[state $group] in {good none} ? ($gsize ne "" ? "$gsize MB" : "") : [state_text $group]}]
        text [expr {$gx + 3}] [expr {$gy + 10}] "group $g" pv-tiny-strong
        text [expr {$gx + 3}] [expr {$gy + 19}] $note pv-tiny
        draw_dimms $group [expr {$gx + 3}] [expr {$gy + 23}] [expr {$gw - 6}]
        end_node
    }
    end_node
}

proc pvview::draw_dimms {group x y w} {
    set dimms [children_named $group dimm(]
    set numbers {}
    foreach d $dimms { lappend numbers [number_in {^MM\d+_(\d+)$} [view $d pdistr]] }
    set placed [place $dimms $numbers]
    set n [places_needed $placed 8]
    set rows [expr {($n + 1) / 2}]
    set dw [expr {($w - 3) / 2.0}]
    set dh [expr {min(16.0, (74.0 - ($rows - 1) * 2) / $rows)}]
    dict for {m dimm} $placed {
        set dx [format %.1f [expr {$x + ($m % 2) * ($dw + 3)}]]
        set dy [format %.1f [expr {$y + ($m / 2) * ($dh + 2)}]]
        set label [view $dimm pdistr]
        begin_node dimm $dimm $label $dx $dy [format %.1f $dw] [format %.1f $dh]
        text [expr {$dx + 2}] [format %.1f [expr {$dy + $dh - 4.5}]] [expr {$label ne "" ? $label : [dict get $dimm name]}] pv-tiny
        end_node
    }
}

proc pvview::draw_io {board x y w} {
    set units [children_named $board io-unit]
    if {$units eq ""} {
        text [expr {$x + 4}] [expr {$y + 14}] "no I/O unit" pv-faint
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
            text [expr {$x + 6}] [expr {$ry + 10}] "controller $k: none" pv-faint
            continue
        }
        set ctrl [dict get $placed $k]
        begin_node controller $ctrl "controller $k" [expr {$x + 3}] $ry [expr {$w - 6}] [expr {$rh - 2}]
        text [expr {$x + 6}] [expr {$ry + 10}] "[dict get $ctrl name] (controller $k)  [state_text $ctrl]" pv-tiny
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
            emit "<rect class=\"pv-empty\" x=\"$cx\" y=\"$y\" width=\"[format %.1f $cw]\" height=\"34\" rx=\"2\"/>"
            text [expr {$cx + 3}] [expr {$y + 11}] "slot $s" pv-faint
            continue
        }
        set card [dict get $placed $s]
        set label [view $card pdistr]
        begin_node card $card $label $cx $y [format %.1f $cw] 34
        set image [view $card image_name]
        text [expr {$cx + 3}] [expr {$y + 10}] [expr {$image ne "" ? $image : [dict get $card name]}] pv-tiny-strong
        text [expr {$cx + 3}] [expr {$y + 20}] [expr {$label ne "" ? $label : "slot ?"}] pv-tiny
        if {[state $card] ni {good none}} { text [expr {$cx + 3}] [expr {$y + 30}] [state_text $card] pv-tiny-strong }
        draw_fibmods $card [expr {$cx + $cw - 3}] [expr {$y + 3}]
        end_node
    }
}

# Fibre-channel modules: the children of the card's own first child that have a picture.
proc pvview::draw_fibmods {card right y} {
    set fc [lindex [dict get $card children] 0]
    if {$fc eq ""} return
    set i 0
    foreach mod [dict get $fc children] {
        if {[view $mod image_name] ne "fibmod"} continue
        set mx [expr {$right - 10 - $i * 12}]
        begin_node fibmod $mod [view $mod pdistr] $mx $y 9 9
        end_node
        incr i
    }
}

proc pvview::draw_board {board x y} {
    variable board_w
    variable board_h
    set label [view $board pdistr]
    begin_node board $board $label $x $y $board_w $board_h
    text [expr {$x + 10}] [expr {$y + 18}] [dict get $board name] pv-title
    set line [list $label [state_text $board]]
    if {[prop $board state] ne ""} { lappend line [prop $board state] }
    text [expr {$x + 10}] [expr {$y + 34}] [join [lsearch -all -inline -not $line {}] "  \u00b7  "] pv-small
    set inner [expr {$board_w - 20}]
    draw_cpus $board [expr {$x + 10}] [expr {$y + 42}] $inner
    draw_memory $board [expr {$x + 10}] [expr {$y + 100}] $inner
    draw_io $board [expr {$x + 10}] [expr {$y + 230}] $inner
    end_node
}

proc pvview::style {} {
    return {
text { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 10px; fill: #222; }
.pv-title { font-size: 13px; font-weight: bold; }
.pv-heading { font-size: 16px; font-weight: bold; }
.pv-strong { font-weight: bold; }
.pv-small { font-size: 9px; }
.pv-tiny { font-size: 7.5px; }
.pv-tiny-strong { font-size: 7.5px; font-weight: bold; }
.pv-faint { font-size: 8px; fill: #888; }
rect.pv-box { fill: #fff; stroke: #555; stroke-width: 1; }
.pv-chassis > rect.pv-box { fill: #f4f4f4; stroke: #333; stroke-width: 2; }
.pv-good > rect.pv-box { fill: #eaf5ea; stroke: #2e7d32; }
.pv-failed > rect.pv-box { fill: url(#pv-hatch-failed); stroke: #c62828; stroke-width: 2.5; stroke-dasharray: 6 3; }
.pv-disabled > rect.pv-box { fill: url(#pv-hatch-disabled); stroke: #757575; stroke-width: 1.5; stroke-dasharray: 2 2; }
rect.pv-empty { fill: none; stroke: #bbb; stroke-dasharray: 3 3; }
.pv-node:hover > rect.pv-box, .pv-node:focus > rect.pv-box { stroke: #1565c0; stroke-width: 3; }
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

# The legend: every state by its box and its words.
proc pvview::legend {x y} {
    set i 0
    foreach {cls words} {pv-good "Good" pv-failed "FAILED (POST)" pv-disabled "DISABLED / not in use (its POST verdict in capitals)"} {
        set lx [expr {$x + $i * 150}]
        emit "<g class=\"$cls\"><rect class=\"pv-box\" x=\"$lx\" y=\"$y\" width=\"22\" height=\"12\" rx=\"2\"/></g>"
        text [expr {$lx + 28}] [expr {$y + 10}] $words pv-small
        incr i
    }
}

# The SVG text of the whole picture.
proc pvview::svg {tree} {
    variable out ""
    variable serial 0
    variable columns
    variable board_w
    variable board_h
    variable gap
    variable margin
    variable top
    set rows [expr {(16 + $columns - 1) / $columns}]
    set width [expr {2 * $margin + $columns * $board_w + ($columns - 1) * $gap}]
    set height [expr {$top + $rows * $board_h + ($rows - 1) * $gap + $margin + 10}]
    emit "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"$width\" height=\"$height\" viewBox=\"0 0 $width $height\" class=\"pv-picture\">"
    emit "<style>[style]</style>"
    emit [defs]
    set title [list [dict get $tree name]]
    foreach key {hostname platform} {
        if {[prop $tree $key] ne ""} { lappend title [prop $tree $key] }
    }
    begin_node chassis $tree [view $tree image_name] 2 2 [expr {$width - 4}] [expr {$height - 4}]
    text $margin 28 "[join $title "  \u00b7  "]  (view: [view $tree view_points])" pv-heading
    legend $margin 40

    # Boards by their position sbN; one without a usable position takes a free one.
    set boards [children_named $tree system-board]
    set numbers {}
    foreach b $boards { lappend numbers [number_in {^sb(\d+)$} [view $b pdistr]] }
    set placed [place $boards $numbers]
    set count [places_needed $placed 16]
    for {set i 0} {$i < $count} {incr i} {
        set x [expr {$margin + ($i % $columns) * ($board_w + $gap)}]
        set y [expr {$top + ($i / $columns) * ($board_h + $gap)}]
        if {[dict exists $placed $i]} {
            draw_board [dict get $placed $i] $x $y
        } else {
            emit "<rect class=\"pv-empty\" x=\"$x\" y=\"$y\" width=\"$board_w\" height=\"$board_h\" rx=\"3\"/>"
            text [expr {$x + 10}] [expr {$y + 18}] "sb$i: no board" pv-faint
        }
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
#pv-details { position: sticky; top: 8px; min-width: 300px; max-width: 380px; white-space: pre-wrap;
  font: 12px \"DejaVu Sans Mono\", monospace; background: #fafafa; border: 1px solid #ccc; padding: 8px; margin: 0; }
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
