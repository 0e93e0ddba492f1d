#!/bin/sh
# build-domain.sh DTC SRC DST: copy a domain snapshot (links kept) and compile its
# firmware trees (*.dts -> *.dtb beside them).
set -eu
dtc=$1 src=$2 dst=$3
rm -rf "$dst"
mkdir -p "$dst"
cp -a "$src/." "$dst/"
find "$dst" -name '*.dts' | while read -r f; do
    "$dtc" -q -E no-name_properties -I dts -O dtb -o "${f%.dts}.dtb" "$f"
done
