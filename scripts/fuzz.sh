#!/bin/sh
# Runs every fuzz target of a fuzz build briefly: first its seeds and regression inputs
# (fuzz/corpus/<target>/, never written to), then new inputs for the given seconds.
# Usage: fuzz.sh BUILD_DIR [SECONDS]
# The search starts from a fixed seed (TALLYD_FUZZ_SEED, default 1), so a CI run repeats the
# search of the last one as far as its time allows; TALLYD_FUZZ_SEED=0 picks a random seed.
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-40}
mkdir -p "$build/fuzz-work"
status=0
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    seeds=fuzz/corpus/$name
    work=$build/fuzz-work/$name
    mkdir -p "$work/corpus" "$work/artifacts"
    echo "fuzz: $name for ${seconds}s"
    # Standard output is the library's own (firmware dumps); crashes are on standard error.
    if ! "$target" -seed="${TALLYD_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=1 \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
            "$work/corpus" "$seeds" > "$work/log" 2>&1; then
        echo "fuzz: $name FAILED (log: $work/log)" >&2
        tail -n 40 "$work/log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/log" || true
    fi
done
exit $status
