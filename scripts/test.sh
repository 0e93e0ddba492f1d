#!/bin/sh
# Builds everything and runs every test: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer (any sanitizer report fails its test). The builds are the
# presets "default" (build/) and "sanitize" (build-asan/) of CMakePresets.json.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
