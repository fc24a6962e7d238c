#!/bin/sh
# reference_test.sh HALSIM REFERENCE: every command that `help` lists has
# its entry in the reference (a line of `NAME` terms), and every option
# that --help lists is described there.
halsim=$1
ref=$2
fail=0
for cmd in $("$halsim" -e help | sed -n 's/^\([a-z][a-z-]*\) .*/\1/p'); do
    grep -qE "^\`(.*\`)?$cmd[\` ]" "$ref" || { echo "docs/halsim.md has no entry for the command $cmd"; fail=1; }
done
for opt in $("$halsim" --help | sed -n 's/^  \(-[-a-zA-Z]*\).*/\1/p'); do
    grep -q "^\`$opt[\` ]" "$ref" || { echo "docs/halsim.md has no entry for the option $opt"; fail=1; }
done
exit $fail
