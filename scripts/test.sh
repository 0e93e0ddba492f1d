#!/bin/sh
# Builds everything and runs every test: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer (any sanitizer report fails its test) with gcc and again with
# clang (whose UBSan sees what gcc's does not), then the fuzz targets (clang, libFuzzer)
# briefly, each over its seeds and regression inputs first. The three builds are the presets
# "default" (build/), "sanitize" (build-asan/) and "sanitize-clang" (build-asan-clang/) of
# CMakePresets.json.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=${TALLYD_JOBS:-$(nproc 2>/dev/null || echo 2)}
for preset in default sanitize sanitize-clang; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -Wno-dev -DTALLYD_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
sh scripts/fuzz.sh build-fuzz "${TALLYD_FUZZ_SECONDS:-45}"
