#!/bin/sh
# Builds everything and runs every test: a normal build, then one with AddressSanitizer and
# UndefinedBehaviorSanitizer (any sanitizer report fails its test), then the fuzz targets
# (clang, libFuzzer) briefly, each over its seeds and regression inputs first.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -Wno-dev
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-asan -G Ninja -Wno-dev -DTALLYD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -Wno-dev -DTALLYD_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
sh scripts/fuzz.sh build-fuzz "${TALLYD_FUZZ_SECONDS:-45}"
