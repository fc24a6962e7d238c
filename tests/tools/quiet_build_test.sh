#!/bin/sh
# tools/quiet-build on a stand-in build: progress condensed to tenths, make's
# directory noise dropped, everything else (a compiler's error) kept, and
# the build's exit status passed on.
tools=$1
out=$("$tools/quiet-build" sh -c '
    echo "gmake[1]: Entering directory '\''/x'\''"
    echo "[  4%] Building CXX object host/a.cpp.o"
    echo "[ 12%] Building CXX object host/b.cpp.o"
    echo "[ 15%] Built target halhost"
    echo "Consolidate compiler generated dependencies of target halsim"
    echo "x.cpp:3:1: error: expected ;" >&2
    echo "[100%] Linking CXX executable bin/halsim"
    exit 3' </dev/null)
rc=$?
want='build: 12%
x.cpp:3:1: error: expected ;
build: 100%'
fail=0
[ "$rc" = 3 ] || { echo "FAIL: exit status $rc, want 3"; fail=1; }
[ "$out" = "$want" ] || { echo "FAIL: output"; echo "$out"; fail=1; }
exit $fail
