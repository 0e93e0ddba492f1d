#!/bin/sh
# Installs the Debian packages the build and tests need, when any is missing (chromium: the
# headless browser that loads the physical-view page; python3: the JSON reader the tests
# hold the tools' JSON against; man-db: the tests render the manual pages).
set -eu
pkgs="cmake ninja-build g++ tcl8.6 tcl8.6-dev libgtest-dev libbenchmark-dev device-tree-compiler libfdt-dev nlohmann-json3-dev libelf-dev python3 chromium valgrind clang libclang-rt-14-dev man-db"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends $missing
