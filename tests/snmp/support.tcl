# The real parts for the subagent's tests: a master agent (snmpd) and a notification
# receiver (snmptrapd) on loopback UDP ports picked free, each with its files in a short
# temporary directory (an AgentX socket path must stay under 108 bytes), tallyd-agentx
# against a domain, and the managers snmpget and snmpbulkwalk. Every process started here
# is stopped by its id, also when a test fails (::snmp::stop_all, run by the suites'
# cleanup).
package require tcltest
namespace import ::tcltest::*

namespace eval ::snmp {
    variable agent_program $::env(TALLYD_AGENTX)
    variable source_dir $::env(TALLYD_SOURCE_DIR)
    variable community tallydtest
    variable pids {}
    variable seq 0
    variable dir [exec mktemp -d /tmp/tx.XXXXXX]
}

# The private module's base OID, from the one place the MIB names it.
proc ::snmp::mib_base {} {
    set f [open [file join $::snmp::source_dir src agentx TALLYDZEPHR1D-MIB.txt]]
    set text [::read $f]
    close $f
    if {![regexp {::=\s*\{\s*enterprises\s+([0-9 ]+)\}} $text -> arcs]} { error "no module identity" }
    return 1.3.6.1.4.1.[join [regexp -all -inline {\d+} $arcs] .]
}

proc ::snmp::write {path text} {
    set f [open $path w]
    puts -nonewline $f $text
    close $f
}

proc ::snmp::read {path} {
    if {![file exists $path]} { return "" }
    set f [open $path]
    set text [::read $f]
    close $f
    return $text
}

# A UDP port on loopback that nothing holds now.
proc ::snmp::free_port {} {
    return [exec python3 -c {import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])}]
}

# Polls `script` (in the caller's frame) every 50 ms until it is true; 0 after `ms`.
proc ::snmp::wait_for {script ms} {
    set until [expr {[clock milliseconds] + $ms}]
    while {1} {
        if {[uplevel 1 [list expr $script]]} { return 1 }
        if {[clock milliseconds] > $until} { return 0 }
        after 50
    }
}

# Starts a program with its output in `log`; the outside programs without the sanitizer
# preload of the tests' tclsh.
proc ::snmp::spawn {log args} {
    variable pids
    set pid [exec env -u LD_PRELOAD {*}$args >>& $log &]
    lappend pids $pid
    return $pid
}

proc ::snmp::alive {pid} {
    if {![file exists /proc/$pid/stat]} { return 0 }
    set stat [read /proc/$pid/stat]
    return [expr {[lindex [split [string range $stat [string last ) $stat] end]] 1] ne "Z"}]
}

proc ::snmp::stop {pid} {
    variable pids
    catch {exec kill -TERM $pid}
    if {![wait_for {![alive $pid]} 3000]} { catch {exec kill -KILL $pid} }
    wait_for {![alive $pid]} 2000
    set pids [lsearch -all -inline -not -exact $pids $pid]
}

proc ::snmp::stop_all {} {
    variable pids
    foreach pid [lreverse $pids] { stop $pid }
    file delete -force $::snmp::dir
}

# A fresh directory under the suite's own.
proc ::snmp::scratch {name} {
    set d [file join $::snmp::dir $name[incr ::snmp::seq]]
    file mkdir $d
    return $d
}

# A notification receiver: {pid port log}.
proc ::snmp::trap_receiver {} {
    set d [scratch trapd]
    file mkdir [file join $d persist]
    write [file join $d snmptrapd.conf] "authCommunity log $::snmp::community\n\[snmp\] persistentDir [file join $d persist]\n"
    for {set try 0} {$try < 3} {incr try} {
        set port [free_port]
        set log [file join $d snmptrapd.log]
        set pid [spawn [file join $d out.log] env SNMP_PERSISTENT_DIR=[file join $d persist] MIBS= \
                     snmptrapd -f -C -c [file join $d snmptrapd.conf] -On -Lf $log udp:127.0.0.1:$port]
        if {[wait_for {[string match *NET-SNMP*version* [read $log]] || ![alive $pid]} 5000] && [alive $pid]} {
            return [dict create pid $pid port $port log $log]
        }
        stop $pid
    }
    error "snmptrapd does not start: [read $log]"
}

# A master agent: a dict of pid, port, socket, dir. With `trap` (a receiver) its
# notifications go there. `reuse` starts it again with the config of a master that stopped.
# `lines` replace the AgentX and community lines (their agentXSocket moved to the test's).
proc ::snmp::master {{trap ""} {reuse ""} {lines ""}} {
    if {$reuse ne ""} {
        set d [dict get $reuse dir]
        set port [dict get $reuse port]
    } else {
        set d [scratch m]
        file mkdir [file join $d persist]
    }
    for {set try 0} {$try < 3} {incr try} {
        if {$reuse eq ""} { set port [free_port] }
        set socket [file join $d ax]
        set conf "agentaddress udp:127.0.0.1:$port\n"
        if {$lines eq ""} {
            append conf "master agentx\nagentXSocket $socket\n"
            append conf "agentXPerms 0600 0700\nrocommunity $::snmp::community 127.0.0.1\n"
        } else {
            append conf [regsub -line {^agentXSocket\s.*$} $lines "agentXSocket $socket"] \n
        }
        if {$trap ne ""} { append conf "trap2sink 127.0.0.1:[dict get $trap port] $::snmp::community\n" }
        append conf "\[snmp\] persistentDir [file join $d persist]\n"
        write [file join $d snmpd.conf] $conf
        set pid [spawn [file join $d snmpd.log] env MIBS= snmpd -f -C -c [file join $d snmpd.conf] -Lo]
        set m [dict create pid $pid port $port socket $socket dir $d]
        # Ready when it answers for its own sysUpTime.
        if {[wait_for {![alive $pid] || [get $m 1.3.6.1.2.1.1.3.0] ne ""} 10000] && [alive $pid]} {
            return $m
        }
        stop $pid
        if {$reuse ne ""} break
    }
    error "snmpd does not start: [read [file join $d snmpd.log]]"
}

# tallyd-agentx against `domain`: a dict of pid and log; ready once it answers.
proc ::snmp::agent {master domain args} {
    set d [scratch a]
    set log [file join $d agent.log]
    set pid [spawn $log env SNMP_PERSISTENT_DIR=$d $::snmp::agent_program \
                 -x [dict get $master socket] -d $domain {*}$args]
    set a [dict create pid $pid log $log]
    if {![wait_for {![alive $pid] || [get $master [mib_base].1.1.0] ne ""} 20000] || ![alive $pid]} {
        error "tallyd-agentx does not answer: [read $log]"
    }
    return $a
}

# Manager output (-On -Ox) as a list of {oid type value}: texts decoded from their bytes
# (UTF-8), numbers as numbers, TimeTicks as hundredths.
proc ::snmp::parse {out} {
    set vars {}
    set line ""
    foreach l [split $out \n] {
        if {[string match .* $l]} {
            if {$line ne ""} { lappend vars [parse_var $line] }
            set line $l
        } elseif {$line ne ""} {
            append line " " $l
        }
    }
    if {$line ne ""} { lappend vars [parse_var $line] }
    return $vars
}

proc ::snmp::parse_var {line} {
    if {![regexp {^(\.[0-9.]+) = (.*)$} $line -> oid rest]} { return [list "" error $line] }
    set oid [string range $oid 1 end]
    if {$rest eq {""}} { return [list $oid STRING ""] }
    if {![regexp {^([A-Za-z0-9-]+): ?(.*)$} $rest -> type value]} { return [list $oid other $rest] }
    switch -- $type {
        Hex-STRING {
            set hex [string map {" " ""} $value]
            set value [encoding convertfrom utf-8 [binary format H* $hex]]
            set type STRING
        }
        Timeticks { regexp {\((\d+)\)} $value -> value }
        INTEGER - Gauge32 - Counter32 { set value [string trim $value] }
        OID { set value [string range $value 1 end] }
    }
    return [list $oid $type $value]
}

proc ::snmp::get {master oid} {
    if {[catch {exec env -u LD_PRELOAD MIBS= snmpget -v2c -c $::snmp::community -On -Ox -t 1 -r 0 \
                    127.0.0.1:[dict get $master port] $oid 2>@1} out]} { return "" }
    set vars [parse $out]
    if {[llength $vars] != 1 || [string match *No*Such* [lindex $vars 0 2]]} { return "" }
    return [lindex $vars 0]
}

proc ::snmp::walk {master oid} {
    set out [exec env -u LD_PRELOAD MIBS= snmpbulkwalk -v2c -c $::snmp::community -On -Ox -Cr50 \
                 -t 5 -r 1 127.0.0.1:[dict get $master port] $oid 2>@1]
    if {[regexp {No Such (Object|Instance)|No more variables} $out]} { return {} }
    return [parse $out]
}

# The walk's variables as a dict: the OID's part below `prefix` -> value.
proc ::snmp::below {vars prefix} {
    set out {}
    set n [string length $prefix.]
    foreach v $vars {
        lassign $v oid type value
        if {[string first $prefix. $oid] == 0} { dict set out [string range $oid $n end] $value }
    }
    return $out
}
