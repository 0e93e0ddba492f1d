#!/bin/sh
# The private MIB passes smilint at level 4 without a word. smilint exits 0 even when it
# finds no module to import from, so its output is the verdict; and the base modules must
# be there (scripts/deps.sh fetches them), or the check means nothing.
set -u
smi_dir=$1
mib=$2
for m in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do
    if [ ! -s "$smi_dir/$m.mib" ]; then
        echo "no $smi_dir/$m.mib: run sh scripts/deps.sh"
        exit 1
    fi
done
out=$(SMIPATH="$smi_dir" smilint -c /dev/null -l 4 "$mib" 2>&1)
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
# And the module was read whole: its last column sits where the subagent serves it, at
# 1.6.1.3 below the module's identity.
ids=$(SMIPATH="$smi_dir" smidump -c /dev/null -f identifiers "$mib" 2>&1)
base=$(echo "$ids" | awk '$2 == "tallydzephr1DMIB" { print $4 }')
value=$(echo "$ids" | awk '$2 == "tallydPropValue" { print $4 }')
if [ -z "$base" ] || [ "$value" != "$base.1.6.1.3" ]; then
    echo "smidump does not show tallydPropValue at the module's 1.6.1.3:"
    echo "$ids"
    exit 1
fi
