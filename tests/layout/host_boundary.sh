#!/bin/sh
# Only src/host/ calls the operating system: no object file outside it may leave one of
# these functions undefined. Usage: host_boundary.sh OBJECT...
set -eu

# The OS functions that src/host/ wraps (libc names, with their 64-bit and fortified twins
# folded in below). A new wrapper in src/host/ adds its function here.
wrapped="open openat close read pread write lseek ioctl fstat stat lstat fstatat
opendir fdopendir readdir closedir chdir fchdir getcwd readlink readlinkat
sysinfo uname gethostname time sleep nanosleep setlocale textdomain lockf
gethostbyname gethostbyaddr fopen fdopen freopen fopencookie syscall fcntl getenv secure_getenv
socket unlink rename remove elf_version elf_begin nlist
socketpair pipe putmsg getmsg poll ppoll sigaction signal sigset alarm setitimer getitimer
recv recvmsg send sendmsg"

# Documented exceptions (docs/architecture.md): the log file of a host program without
# its own ddlPrintf, and the view tree file, which is the agent's own file and not part
# of the snapshot. The locale is set in src/host/locale.cpp and needs none.
allowed() {  # object-base symbol
    case "$1:$2" in
        ddlprintf:fopen|ddlprintf:getenv) return 0 ;;
        pvlvtree:fopen|pvlvtree:remove) return 0 ;;
        pvlvtree:unlink|pkgtallyd_zephr1:rename) return 0 ;;
    esac
    return 1
}

status=0
checked=0
for obj in "$@"; do
    case "$obj" in */src/host/*) continue ;; esac
    checked=$((checked + 1))
    base=$(basename "$obj" .cpp.o)
    for sym in $(nm -u --format=just-symbols "$obj"); do
        plain=${sym%%@*}
        plain=${plain#__}
        plain=${plain%_chk}
        plain=${plain%_2}
        plain=${plain%64}
        for fn in $wrapped; do
            [ "$plain" = "$fn" ] || continue
            allowed "$base" "$fn" && continue
            echo "$obj calls $sym: go through src/host/" >&2
            status=1
        done
    done
done
[ "$checked" -gt 0 ] || { echo "no object files outside src/host/ given" >&2; exit 1; }
exit $status
