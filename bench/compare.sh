#!/bin/sh
# Two builds side by side: runs the steady-cycle benchmark of each in turn, ROUNDS times, on
# the same domain, and prints each run's time per cycle and per node.
#
#   sh bench/compare.sh BASE_BENCH NEW_BENCH [ROUNDS]
#
# BASE_BENCH and NEW_BENCH are tallyd_bench executables (say a worktree of the baseline
# commit built in Release, and this tree's build-rel); TALLYD_LARGE names the domain.
set -eu
base=$1
new=$2
rounds=${3:-3}
: "${TALLYD_LOG:=/dev/null}"
export TALLYD_LOG
run() {
    "$1" --benchmark_filter='BM_system_query/large' 2>/dev/null |
        awk -v who="$2" '/^BM_system_query/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^per_node=/) pn = substr($i, 10)
            print who, $2, $3, "per_node=" pn }'
}
i=0
while [ "$i" -lt "$rounds" ]; do
    run "$base" base
    run "$new" new
    i=$((i + 1))
done
