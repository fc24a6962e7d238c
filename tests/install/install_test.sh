#!/bin/sh
# install_test.sh SOURCE BUILD: make install with DESTDIR into a temporary
# directory, then the installed halsim runs an installed example with the
# installed plug-ins, away from the build tree.
source=$1
build=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A make of its own, not a job of the make that may have started ctest.
unset MAKEFLAGS MAKELEVEL MFLAGS
make -C "$source" --no-print-directory install BUILD="$build" DESTDIR="$work/root" PREFIX=/usr/local JOBS=2 \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "make install"; }

prefix=$work/root/usr/local
for f in bin/halsim share/halsim/examples/toolchange.hal share/halsim/examples/acts/power-on.hal \
         share/doc/halsim/halsim.md share/doc/halsim/README.md lib/halsim/modules/swingatc.so; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -n "$(find "$prefix" -name 'test_*.so')" ] && fail "the tests' own plug-ins were installed"

# Run from elsewhere, with the build tree's plug-ins out of sight.
mkdir "$work/run" && cd "$work/run" || exit 1
unset HALSIM_MODULE_PATH
"$prefix/bin/halsim" "$prefix/share/halsim/examples/toolchange.hal" >out 2>err || { cat err; fail "toolchange.hal"; }
grep -q 'passed, 0 failed' err || { cat err; fail "no summary"; }
[ -s toolchange.vcd ] || fail "the recording is not in the working directory"
"$prefix/bin/halsim" -e 'load nosuch' 2>err
grep -q "module path ($prefix/lib/halsim/modules)" err || { cat err; fail "module path is not the installed one"; }

if grep -q '^PANDOC:FILEPATH=/' "$build/CMakeCache.txt"; then
    page=$prefix/share/man/man1/halsim.1
    [ -s "$page" ] || fail "no man page"
    if command -v man >/dev/null; then
        man --warnings -l "$page" 2>warnings >/dev/null
        [ -s warnings ] && { cat warnings; fail "the man page has formatting warnings"; }
        man -l "$page" 2>/dev/null | grep -q 'modinfo -t MODULE' || fail "the man page lacks the commands"
    fi
fi
exit 0
