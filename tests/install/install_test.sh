#!/bin/sh
# install_test.sh SOURCE BUILD: make install with DESTDIR into a temporary
# directory, then the installed halsim runs an installed example with the
# installed plug-ins, away from the build tree; so does the installed Python
# module, with the build's interpreter, when the build made one (not in a
# sanitizer build: the interpreter would need the sanitizer's runtime preloaded).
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
         share/doc/halsim/docs/halsim.md share/doc/halsim/README.md lib/halsim/modules/swingatc.so; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
# Every file the installed documents link to is installed where the link points.
for doc in "$prefix"/share/doc/halsim/README.md "$prefix"/share/doc/halsim/docs/*.md; do
    for link in $(grep -o '\](\([^)#]*\))' "$doc" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*:'); do
        [ -e "$(dirname "$doc")/$link" ] || fail "$(basename "$doc") links to $link, which is not installed"
    done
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

# serve opcua starts the installed server script with the installed node-opcua.
[ -e "$prefix/share/halsim/opcua/server.js" ] || fail "the OPC UA server script is not installed"
[ -e "$prefix/share/halsim/opcua/node_modules/node-opcua/package.json" ] || fail "node-opcua is not installed"
node=$(command -v node || command -v nodejs)
if [ -n "$node" ]; then
    mkdir "$work/bin" && printf '#!/bin/sh\necho "$@" >>"%s"\nexec "%s" "$@"\n' "$work/node.args" "$node" >"$work/bin/node" &&
        chmod +x "$work/bin/node" || exit 1
    PATH=$work/bin:$PATH XDG_CONFIG_HOME=$work/config "$prefix/bin/halsim" -k -e 'load halt_keeper' -e 'serve opcua 0' \
        -e 'serve opcua stop' >out 2>err || { cat out err; fail "serve opcua from the installation"; }
    grep -q '^opcua at opc.tcp://' out || { cat out err; fail "serve opcua did not serve"; }
    grep -qx "$prefix/share/halsim/opcua/server.js" "$work/node.args" ||
        { cat "$work/node.args"; fail "serve opcua did not start the installed server script"; }
else
    echo "no Node.js: serve opcua from the installation is not tried"
fi

python=$(sed -n 's/^HALSIM_PYTHON:INTERNAL=//p' "$build/CMakeCache.txt")
grep -q '^HALSIM_SANITIZE:STRING=.' "$build/CMakeCache.txt" && python=
if [ -n "$python" ] && ls "$build"/python/halsim/_halsim*.so >/dev/null 2>&1; then
    [ -e "$prefix/lib/halsim/python/halsim/__init__.py" ] || fail "the Python module is not installed"
    PYTHONPATH=$prefix/lib/halsim/python PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider \
        --basetemp="$work/pytest" "$prefix/share/halsim/examples/python/test_toolchange.py" >out 2>&1 ||
        { cat out; fail "the installed Python example"; }
    PYTHONPATH=$prefix/lib/halsim/python "$python" -c 'import halsim; print(halsim.__file__)' >out 2>&1
    grep -q "^$prefix/lib/halsim/python/halsim/" out || { cat out; fail "halsim was not imported from the installation"; }
fi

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
