#!/bin/sh
# tools/stage and tools/summary on stand-in commands: each way of counting,
# skips with their reason, and failures that must fail the summary.
tools=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
export STAGE_DIR=$work/stages
fail=0
check() { # WHAT WANT GOT
    if [ "$2" != "$3" ]; then echo "FAIL $1: want '$2', got '$3'"; fail=1; fi
}
field() { sed -n "s/^$2=//p" "$STAGE_DIR/$1.result"; }
stage() { # NAME WANT_EXIT SCRIPT
    "$tools/stage" "$1" -- sh -c "$3" >/dev/null 2>&1
    check "$1 exit" "$2" "$?"
}

# name, exit, script; then status, passed, failed
stage ctest 0 'echo "100% tests passed, 0 tests failed out of 12"'
stage ctestfail 8 'echo "90% tests passed, 2 tests failed out of 20"; exit 8'
stage ctestnone 0 'echo "No tests were found!!!"'
stage pytest 1 'echo "===== 5 passed, 1 failed, 2 errors in 0.31s ====="; exit 1'
stage counts 0 'echo "passed 3" >>"$STAGE_COUNTS"; echo "passed 2" >>"$STAGE_COUNTS"'
stage countsfail 1 'echo "passed 3" >>"$STAGE_COUNTS"; echo "failed 1" >>"$STAGE_COUNTS"'
stage plain 0 'echo output'
stage plainfail 3 'echo >&2 broken; exit 3'
stage skip77 0 'echo starting; echo "no chromium (Debian package chromium)"; exit 77'
stage skipcounts 0 'echo "skipped no clang" >>"$STAGE_COUNTS"'
while read -r name st passed failed; do
    check "$name status" "$st" "$(field "$name" status)"
    check "$name passed" "$passed" "$(field "$name" passed)"
    check "$name failed" "$failed" "$(field "$name" failed)"
done <<TABLE
ctest passed 12 0
ctestfail failed 18 2
ctestnone passed 0 0
pytest failed 5 3
counts passed 5 0
countsfail failed 3 1
plain passed 1 0
plainfail failed 0 1
skip77 skipped 0 0
skipcounts skipped 0 0
TABLE
check "skip reason from the last line" "no chromium (Debian package chromium)" "$(field skip77 reason)"
check "skip reason from the counts" "no clang" "$(field skipcounts reason)"
grep -q broken "$STAGE_DIR/plainfail.log" || { echo "FAIL: stderr not in the log"; fail=1; }

# The summary passes only when every stage listed passed or was skipped.
"$tools/summary" ctest counts skip77 >"$work/out"
check "summary of good stages" 0 $?
grep -q 'all stages passed (17 passed, 0 failed)' "$work/out" || { echo "FAIL: totals"; cat "$work/out"; fail=1; }
grep -q 'skip77 *skipped  no chromium' "$work/out" || { echo "FAIL: skip line"; cat "$work/out"; fail=1; }
"$tools/summary" ctest ctestfail >"$work/out"
check "summary with a failed stage" 1 $?
grep -q 'ctestfail .*FAILED .*18 passed, 2 failed' "$work/out" || { echo "FAIL: failed line"; cat "$work/out"; fail=1; }
"$tools/summary" ctest neverran >"$work/out"
check "summary with a stage that left no record" 1 $?
grep -q 'neverran .*NOT RUN' "$work/out" || { echo "FAIL: not-run line"; cat "$work/out"; fail=1; }

"$tools/stage" 'bad name' -- true >/dev/null 2>&1
check "a name with a space is refused" 64 $?
exit $fail
