"""The halsim program, for what runs it as a user would (compare, campaign)."""
import os
import pathlib
import shutil

import halsim


def program():
    """$HALSIM, else the build's program beside this package, else halsim on PATH."""
    if os.environ.get("HALSIM"):
        return os.environ["HALSIM"]
    built = pathlib.Path(__file__).resolve().parents[2] / "bin" / "halsim"
    if built.is_file():
        return str(built)
    found = shutil.which("halsim")
    if found is None:
        raise halsim.Error("no halsim program: set HALSIM to its path or put it on PATH")
    return found


def word(text):
    """text as one word of a halsim line."""
    text = str(text)
    if text and not any(c in text for c in ' \t"\\#'):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
