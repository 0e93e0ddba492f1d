#!/bin/sh
# Builds the package and shows the bundled demo domain as the agent sees it.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -G Ninja -Wno-dev
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
export TALLYD_LOG="${TALLYD_LOG:-$PWD/build/tallyd.log}"
: > "$TALLYD_LOG"
tclsh tools/tallyd-show --build build "$@"
echo "--- log ($TALLYD_LOG)"
cat "$TALLYD_LOG"
