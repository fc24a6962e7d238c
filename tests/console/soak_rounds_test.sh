#!/bin/sh
# make console's rounds, stepped: every line halsim prints says what it is,
# or comes right after a line that does (one ending in ':').
# Usage: soak_rounds_test.sh HALSIM SOURCE_DIR
halsim=$1 src=$2
out=$( { echo "source $src/examples/machine.hal"; "$src/console/soak-rounds" "$src" 1; } | "$halsim" - 2>&1 )
status=$?
if [ "$status" -ne 0 ]; then
    echo "halsim ended with $status:"; echo "$out"; exit 1
fi
echo "$out" | awk '
    /^halsim: [0-9]+ passed/ { next }               # the summary says what it is
    /^round 1: / { labels++; said = /:$/; next }
    said { said = 0; shown++; next }
    { print "a line that says nothing of what it is: " $0; bad = 1 }
    END {
        if (labels < 4 || shown < 3) { print "labels " labels ", lines shown after them " shown; bad = 1 }
        exit bad
    }' || { echo "in:"; echo "$out"; exit 1; }
