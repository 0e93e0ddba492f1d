# Runs every .test file of this directory, each in its own tclsh.
package require tcltest 2
namespace import ::tcltest::*
configure -testdir [file dirname [file normalize [info script]]] -singleproc 0 {*}$argv
exit [runAllTests]
