# GETNEXT requests per second through a master agent (snmpd), side by side in one run:
# tallyd-agentx serving the 16-board domain (its private subtree and entPhysicalTable),
# and snmpd answering two of its own tables: nsModuleTable (NET-SNMP-AGENT-MIB, the
# registrations it holds in memory) and ifTable (IF-MIB, the host's interfaces). Each target is walked over and over, one variable a
# request, by bench/snmp/getnext.cpp; three rounds, each target in turn; the median rate
# of each is shown with its ratio to snmpd's own.
#
#   tclsh bench/snmp/bench.tcl ?BUILD-DIR? ?REQUESTS?
set source_dir [file normalize [file join [file dirname [info script]] .. ..]]
set build [file normalize [expr {[llength $argv] > 0 ? [lindex $argv 0] : [file join $source_dir build]}]]
set requests [expr {[llength $argv] > 1 ? [lindex $argv 1] : 20000}]
set env(TALLYD_AGENTX) [file join $build bin tallyd-agentx]
set env(TALLYD_SOURCE_DIR) $source_dir
set env(TCLLIBPATH) [file join $build lib]
set getnext [file join $build bench snmp_getnext]
foreach program [list $env(TALLYD_AGENTX) $getnext] {
    if {![file executable $program]} { puts stderr "no $program: build with Net-SNMP and Google Benchmark"; exit 2 }
}
source [file join $source_dir tests snmp support.tcl]

proc median {list} { return [lindex [lsort -real $list] [expr {[llength $list] / 2}]] }

try {
    set domain [file join [::snmp::scratch big] d]
    exec [info nameofexecutable] [file join $source_dir tools gen-domain] $domain
    set master [::snmp::master]
    set agent [::snmp::agent $master $domain]
    set targets [list \
        "tallyd-agentx, TALLYDZEPHR1D-MIB" [::snmp::mib_base] \
        "tallyd-agentx, entPhysicalTable" 1.3.6.1.2.1.47.1.1.1 \
        "snmpd, nsModuleTable" 1.3.6.1.4.1.8072.1.2.1 \
        "snmpd, ifTable" 1.3.6.1.2.1.2.2]
    set rates {}
    set sizes {}
    for {set round 0} {$round < 3} {incr round} {
        foreach {name oid} $targets {
            lassign [exec env -u LD_PRELOAD $getnext 127.0.0.1:[dict get $master port] \
                         $::snmp::community $oid $requests] n seconds rate vars
            dict lappend rates $name $rate
            dict set sizes $name $vars
        }
    }
    set own [median [dict get $rates "snmpd, nsModuleTable"]]
    set if [median [dict get $rates "snmpd, ifTable"]]
    puts [format "%-36s %10s %12s %14s %10s" target variables "GETNEXT/s" "/nsModuleTable" "/ifTable"]
    foreach {name oid} $targets {
        set m [median [dict get $rates $name]]
        set vars [dict get $sizes $name]
        puts [format "%-36s %10s %12.0f %14.2f %10.2f" $name [expr {$vars < 0 ? "> $requests" : $vars}] $m \
                  [expr {double($m) / $own}] [expr {double($m) / $if}]]
    }
    puts "$requests requests per target and round, 3 rounds, medians; one variable a request"
} finally {
    ::snmp::stop_all
}
