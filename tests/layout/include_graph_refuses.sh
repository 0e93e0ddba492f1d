#!/bin/sh
# The include-graph check does refuse: on copies of the tree in WORKDIR it must fail for a
# new edge the document does not list, for a listed edge the code does not have, and for
# a listed edge without its reason. Usage: include_graph_refuses.sh SOURCE_DIR WORKDIR
set -eu
src=$1
work=$2
check="$src/scripts/include-graph.sh"
status=0

# case name, then what the checker must say; the tree is in $work/$name.
expect_refusal() {
    name=$1
    want=$2
    if sh "$check" --check "$work/$name/architecture.md" "$work/$name" 2>"$work/$name.err"; then
        echo "$name: the check passed" >&2
        status=1
    elif ! grep -qF "$want" "$work/$name.err"; then
        echo "$name: the check failed without saying \"$want\":" >&2
        cat "$work/$name.err" >&2
        status=1
    fi
}

fresh() {
    rm -rf "${work:?}/$1"
    mkdir -p "$work/$1"
    cp -R "$src/src" "$work/$1/src"
    cp "$src/docs/architecture.md" "$work/$1/architecture.md"
}

# The copy as it is passes: the cases below fail for what they change.
fresh unchanged
sh "$check" --check "$work/unchanged/architecture.md" "$work/unchanged" >/dev/null

fresh new_edge
printf '#include "output/cache.h"\n' >>"$work/new_edge/src/core/hash.cpp"
expect_refusal new_edge "src/core/hash.cpp: output/cache.h"

fresh stale_edge
printf '```text\ncore -> output  a reason the code does not have\n```\n' \
    >>"$work/stale_edge/architecture.md"
expect_refusal stale_edge "lists the edge core -> output, which the code no longer has"

fresh no_reason
sed -i 's/^\(core -> control\) .*/\1/' "$work/no_reason/architecture.md"
expect_refusal no_reason "the edge core -> control gives no reason"

rm -rf "${work:?}"
exit $status
