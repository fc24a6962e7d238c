#!/bin/sh
# test_names_test.sh CTEST BUILD: fails on any test of BUILD whose name ends
# in a bare case number or holds a printed parameter.
names=$("$1" --test-dir "$2" -N) || exit 1
bad=$(echo "$names" | sed -n 's/^ *Test *#[0-9]*: //p' | grep -E '/[0-9]+$|GetParam|-byte object|[[:space:]]#')
if [ -n "$bad" ]; then
    echo "tests named by number or by their parameter's bytes (give INSTANTIATE_TEST_SUITE_P a name generator):"
    echo "$bad" | head -n 20
    exit 1
fi
