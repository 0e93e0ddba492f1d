#!/bin/sh
# Two builds side by side: runs the steady-cycle benchmark of each in turn, ROUNDS times, on
# the same domain, and prints each run's time per cycle and per node, then per build the
# lowest and the median time per node and the ratio of the medians.
#
#   sh bench/compare.sh BASE_BENCH NEW_BENCH [ROUNDS]
#
# BASE_BENCH and NEW_BENCH are tallyd_bench executables (say a worktree of the baseline
# commit built in Release, and this tree's build-rel); TALLYD_LARGE names the domain.
# TALLYD_BENCH_CPU=N runs both on processor N only (taskset), which steadies the figures on
# a shared machine.
set -eu
base=$1
new=$2
rounds=${3:-3}
: "${TALLYD_LOG:=/dev/null}"
export TALLYD_LOG
pin=""
if [ -n "${TALLYD_BENCH_CPU:-}" ]; then pin="taskset -c $TALLYD_BENCH_CPU"; fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run() {
    $pin "$1" --benchmark_filter='BM_system_query/large' 2>/dev/null |
        awk -v who="$2" '/^BM_system_query/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^per_node=/) pn = substr($i, 10)
            print who, $2, $3, "per_node=" pn }' | tee -a "$out"
}
i=0
while [ "$i" -lt "$rounds" ]; do
    run "$base" base
    run "$new" new
    i=$((i + 1))
done
awk '{ v = $4; sub(/^per_node=/, "", v); sub(/us$/, "", v); t[$1] = t[$1] " " v }
     END {
         for (who in t) {
             n = split(t[who], a, " ")
             for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
             med[who] = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
             printf "%s: lowest %.2f us, median %.2f us per node over %d runs\n", who, a[1], med[who], n
         }
         if (med["new"] > 0) printf "base / new, medians: %.2f\n", med["base"] / med["new"]
     }' "$out"
