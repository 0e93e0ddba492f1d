#!/bin/sh
# The cycle against OS-level floors, in one run (docs/performance.md, "The floor from the
# OS"). Builds the yardstick commit (default d213242) from a git worktree beside this tree's
# Release build, records with strace one first and one steady cycle of each build on the
# 16-board domain and on the demo, then:
#   - tallyd_os_ratio on each domain: this build's steady and first cycle timed side by side
#     with the replay of both builds' calls (steady / yardstick floor, steady / own floor,
#     first / yardstick floor, device requests answered in user space beside each floor);
#   - steady time per node at 1, 2, 4, 8 and 16 boards, one process per size and round,
#     median of TALLYD_RATIO_PROCS processes (default 5);
#   - first cycle and peak RSS of both builds on 16 boards, their processes interleaved,
#     medians of TALLYD_RATIO_PROCS;
#   - open descriptors and RSS before and after TALLYD_RATIO_QUERIES steady queries
#     (default 10000; 0 skips).
#
#   sh bench/ratio.sh [BUILD_DIR]      (default: build-release, the release preset)
#
# TALLYD_YARDSTICK names another commit; the work (worktree, builds, domains, traces) goes
# to BUILD_DIR/ratio. TALLYD_BENCH_CPU=N runs every measuring process on processor N only.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-release}" && pwd)
yard=${TALLYD_YARDSTICK:-d213242}
procs=${TALLYD_RATIO_PROCS:-5}
queries=${TALLYD_RATIO_QUERIES:-10000}
work=$build/ratio
pin=""
if [ -n "${TALLYD_BENCH_CPU:-}" ]; then pin="taskset -c $TALLYD_BENCH_CPU"; fi
: "${TALLYD_LOG:=/dev/null}"
export TALLYD_LOG
command -v strace >/dev/null || { echo "ratio: strace is not installed" >&2; exit 1; }
mkdir -p "$work"
cmake --build "$build" --target tallyd_trace_cycle tallyd_os_ratio tallyd_floor -j 6 >/dev/null

if ! git -C "$src" cat-file -e "$yard^{commit}" 2>/dev/null; then
    echo "ratio: commit $yard is not in this clone: there is no yardstick floor to measure against" >&2
    exit 1
fi
ysrc=$work/yardstick-src
ybuild=$work/yardstick-build
if [ ! -e "$ysrc/.git" ]; then
    rm -rf "$ysrc"
    git -C "$src" worktree add --detach "$ysrc" "$yard" >/dev/null 2>&1
fi
cmake -S "$ysrc" -B "$ybuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_PROJECT_INCLUDE="$src/bench/yardstick.cmake" >/dev/null
cmake --build "$ybuild" --target tallyd_trace_cycle -j 6 >/dev/null
ytrace=$ybuild/tallyd_trace_cycle
otrace=$build/bench/tallyd_trace_cycle

made=no
for n in 1 2 4 8 16; do
    if [ ! -f "$work/boards$n/snapshot.json" ]; then
        tclsh "$src/tools/gen-domain" --force --boards "$n" "$work/boards$n" >/dev/null
        made=yes
    fi
done
demo=$build/domains/demo
# The host layer reads a file again while its times are within two seconds of the clock (it
# may still be changing): a domain written just now is not steady yet.
[ "$made" = no ] || sleep 3

echo "yardstick: $yard ($(git -C "$src" log -1 --format=%h "$yard")); this build: $(git -C "$src" describe --always --dirty)"
for d in "$work/boards16" "$demo"; do
    name=$(basename "$d")
    # Traced from the directory the traces go to: a relative path is read against it.
    (cd "$work" && strace -f -y -X raw -qq -s 64 -o "$name.yardstick.trace" "$ytrace" "$d" >"$name.yardstick.out")
    (cd "$work" && strace -f -y -X raw -qq -s 64 -o "$name.own.trace" "$otrace" "$d" >"$name.own.out")
    requests=$(awk '$1 == "requests" { print $2 }' "$work/$name.yardstick.out")
    echo
    $pin "$build/bench/tallyd_os_ratio" --base-requests "$requests" "$work/$name.yardstick.trace" \
        "$work/$name.own.trace" "$d"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

echo
echo "steady per node, median of $procs processes a size (this build):"
: >"$work/sizes.txt"
i=0
while [ "$i" -lt "$procs" ]; do
    for n in 1 2 4 8 16; do
        echo "$n $($pin "$otrace" --measure "$work/boards$n")" >>"$work/sizes.txt"
    done
    i=$((i + 1))
done
for n in 1 2 4 8 16; do
    pn=$(awk -v n="$n" '$1 == n' "$work/sizes.txt" | field per_node_us | median)
    low=$(awk -v n="$n" '$1 == n' "$work/sizes.txt" | field per_node_us | sort -n | head -1)
    nodes=$(awk -v n="$n" '$1 == n' "$work/sizes.txt" | field nodes | median)
    echo "  $n boards: $nodes nodes, $pn us a node (lowest $low)"
    eval "pn$n=$pn; low$n=$low"
done
awk -v a="$pn16" -v b="$pn8" -v c="$low16" -v d="$low8" \
    'BEGIN { printf "  16 boards / 8 boards, per node: %.3f (lowest: %.3f)\n", a / b, c / d }'

echo
echo "first cycle and peak RSS on 16 boards, median of $procs processes each (interleaved):"
: >"$work/first.txt"
i=0
while [ "$i" -lt "$procs" ]; do
    echo "yardstick $($pin "$ytrace" --measure "$work/boards16")" >>"$work/first.txt"
    echo "own $($pin "$otrace" --measure "$work/boards16")" >>"$work/first.txt"
    i=$((i + 1))
done
for who in yardstick own; do
    f=$(awk -v w="$who" '$1 == w' "$work/first.txt" | field first_us | median)
    s=$(awk -v w="$who" '$1 == w' "$work/first.txt" | field steady_us | median)
    r=$(awk -v w="$who" '$1 == w' "$work/first.txt" | field peak_rss_kib | median)
    echo "  $who: first $f us, steady $s us, peak RSS $r KiB"
    eval "f_$who=$f; r_$who=$r"
done
awk -v a="$f_own" -v b="$f_yardstick" -v c="$r_own" -v d="$r_yardstick" \
    'BEGIN { printf "  this build / yardstick: first cycle %.3f, peak RSS %.3f\n", a / b, c / d }'

if [ "$queries" -gt 0 ]; then
    echo
    $pin "$build/bench/tallyd_floor" --queries "$queries" "$work/boards16" | tail -1
fi
