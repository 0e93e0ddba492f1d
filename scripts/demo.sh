#!/bin/sh
# Builds the package and shows the bundled demo domain as the agent sees it. Arguments go
# to tools/tallyd-show. The build talks on standard error, so standard output holds only
# what tallyd-show prints: `sh scripts/demo.sh --json | jq .` works. TALLYD_BUILD names
# the build tree (default: build).
set -eu
cd "$(dirname "$0")/.."
build="${TALLYD_BUILD:-build}"
{
    sh scripts/deps.sh
    cmake -S . -B "$build" -G Ninja -Wno-dev
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
} >&2
export TALLYD_LOG="${TALLYD_LOG:-$PWD/$build/tallyd.log}"
: > "$TALLYD_LOG"
status=0
tclsh tools/tallyd-show --build "$build" "$@" || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- tallyd-show ended with status $status; the library's log is $TALLYD_LOG, its last lines:" >&2
    tail -n 20 "$TALLYD_LOG" >&2
else
    echo "--- log ($TALLYD_LOG)" >&2
    cat "$TALLYD_LOG" >&2
fi
exit "$status"
