#!/bin/sh
# The graph of #include edges between the subsystems (the folders of src/): one edge a
# line, "from -> to", sorted. An edge is a source or header of one folder including a
# header of another with its folder named ("kernel/devtree.h").
#
# Usage: include-graph.sh [--files] [--check DOC] [ROOT]
#   ROOT         the source tree (default: the one holding this script)
#   --files      each edge followed by the includes that make it ("  file: header")
#   --check DOC  exit 1 when the code has an edge that DOC does not list, or DOC lists one
#                the code does not have. DOC lists an edge as a line "from -> to  reason"
#                (in a fenced block); every listed edge gives its reason.
set -eu

files=0
doc=
while [ $# -gt 0 ]; do
    case "$1" in
        --files) files=1; shift ;;
        --check) [ $# -ge 2 ] || { echo "--check needs a document" >&2; exit 2; }
                 doc=$2; shift 2 ;;
        -*) echo "usage: $0 [--files] [--check DOC] [ROOT]" >&2; exit 2 ;;
        *) break ;;
    esac
done
root=${1:-$(dirname "$0")/..}
[ -d "$root/src" ] || { echo "$root has no src/" >&2; exit 2; }

subsystems=$(cd "$root/src" && for d in */; do printf '%s\n' "${d%/}"; done)
is_subsystem() {
    for sub in $subsystems; do [ "$sub" = "$1" ] && return 0; done
    return 1
}

# "from to file header" for every include of another folder's header.
includes() {
    for s in $subsystems; do
        for f in "$root/src/$s"/*; do
            case "$f" in *.cpp|*.h|*.c) ;; *) continue ;; esac
            sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" |
            while read -r header; do
                case "$header" in */*) ;; *) continue ;; esac
                to=${header%%/*}
                [ "$to" != "$s" ] || continue
                is_subsystem "$to" || continue
                printf '%s %s %s %s\n' "$s" "$to" "src/$s/${f##*/}" "$header"
            done
        done
    done
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
includes >"$tmp/includes"
awk '{print $1 " -> " $2}' "$tmp/includes" | sort -u >"$tmp/edges"

if [ -z "$doc" ]; then
    if [ "$files" -eq 1 ]; then
        while read -r edge; do
            printf '%s\n' "$edge"
            from=${edge%% *}
            to=${edge##* }
            awk -v f="$from" -v t="$to" '$1 == f && $2 == t {print "  " $3 ": " $4}' \
                "$tmp/includes" | sort -u
        done <"$tmp/edges"
    else
        cat "$tmp/edges"
    fi
    exit 0
fi

[ -r "$doc" ] || { echo "cannot read $doc" >&2; exit 2; }
status=0
# The listed edges: lines "from -> to  reason" whose two ends are subsystems.
: >"$tmp/listed"
grep -E '^[a-z]+ +-> +[a-z]+( |$)' "$doc" | while read -r from arrow to reason; do
    is_subsystem "$from" && is_subsystem "$to" || continue
    if [ -z "$reason" ]; then
        echo "$doc: the edge $from -> $to gives no reason" >&2
        echo bad >>"$tmp/noreason"
    fi
    printf '%s -> %s\n' "$from" "$to" >>"$tmp/listed"
done
[ ! -e "$tmp/noreason" ] || status=1
sort -u -o "$tmp/listed" "$tmp/listed"
comm -23 "$tmp/edges" "$tmp/listed" >"$tmp/unlisted"
comm -13 "$tmp/edges" "$tmp/listed" >"$tmp/stale"
while read -r edge; do
    echo "the code has the edge $edge, which $doc does not list; made by:" >&2
    from=${edge%% *}
    to=${edge##* }
    awk -v f="$from" -v t="$to" '$1 == f && $2 == t {print "  " $3 ": " $4}' \
        "$tmp/includes" | sort -u >&2
    status=1
done <"$tmp/unlisted"
while read -r edge; do
    echo "$doc lists the edge $edge, which the code no longer has" >&2
    status=1
done <"$tmp/stale"
[ "$status" -ne 0 ] || echo "$(wc -l <"$tmp/edges") edges, each listed in $doc"
exit $status
