# One system query on the demo domain; run under valgrind, which lacks openat2, so the host
# layer resolves paths in user space. Fails unless the library answers AVAILABLE.
lappend auto_path [lindex $argv 0]
package require tallydzephr1D
set reply [tallyd system 0 hostname]
puts [lrange $reply 0 3]
exit [expr {[lindex $reply 1] eq "AVAILABLE" ? 0 : 1}]
