"""doc_scripts_test.py HALSIM DOC...: every ```hal block of the documents
runs through halsim and must exit 0, each in a directory of its own. Every
fenced block carries a language word, so that a script cannot hide from
this test in an untagged block."""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([^\s`]*)")


def blocks(path):
    """Yields (line of the opening fence, language word, text)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, lang = m.groups()
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if i == len(lines):
            yield start, None, "unclosed"
            return
        i += 1
        yield start, lang, "\n".join(body) + "\n"


def main():
    halsim, docs = os.path.abspath(sys.argv[1]), sys.argv[2:]
    failures = []
    ran = 0
    for doc in docs:
        name = os.path.basename(doc)
        for line, lang, text in blocks(doc):
            where = f"{name}:{line}"
            if lang is None:
                failures.append(f"{where}: code block never closed")
                continue
            if not lang:
                failures.append(f"{where}: code block without a language word (```hal for a script, ```sh, ```text, ...)")
                continue
            if lang != "hal":
                continue
            ran += 1
            with tempfile.TemporaryDirectory(prefix="halsim-doc-") as work:
                script = os.path.join(work, f"{os.path.splitext(name)[0]}-{line}.hal")
                with open(script, "w", encoding="utf-8") as f:
                    f.write(text)
                r = subprocess.run([halsim, script], cwd=work, capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                failures.append(f"{where}: halsim exited {r.returncode}\n" + r.stderr.rstrip())
    for f in failures:
        print(f)
    print(f"{ran} scripts run, {len(failures)} problems")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
