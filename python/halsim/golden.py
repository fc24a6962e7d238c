"""Golden traces in pytest: a test's recording against the one kept with it.

    halsim.assert_matches_golden(tmp_path / "toolchange.vcd")

compares the recording with golden/toolchange.vcd beside the calling test
file by halsim's ``compare``; ``pytest --update-golden`` (the halsim plugin)
writes the recordings there instead.
"""
import inspect
import pathlib
import shutil
import subprocess

from .program import program, word

update = False  # set by the plugin's --update-golden


def assert_matches_golden(path, golden=None, *, abs=0, rel=0, lag=0, period=None, include=(), exclude=()):
    """Fails with compare's report unless the VCD file at path agrees with
    golden (default: golden/NAME beside the calling test's file) within
    the tolerances: abs and rel for numbers, lag in periods, include and
    exclude globs of names."""
    path = pathlib.Path(path)
    if golden is None:
        golden = pathlib.Path(inspect.stack()[1].filename).resolve().parent / "golden" / path.name
    golden = pathlib.Path(golden)
    if update:
        golden.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, golden)
        return
    if not golden.exists():
        raise AssertionError(f"no golden file {golden}: run pytest with --update-golden to make it from {path}")
    words = ["compare", golden, path, "--abs", abs, "--rel", rel, "--lag", lag, "--svg", path.parent]
    if period is not None:
        words += ["--period", period]
    for g in include:
        words += ["--include", g]
    for g in exclude:
        words += ["--exclude", g]
    line = " ".join(word(w) for w in words)
    r = subprocess.run([program(), "-e", line], capture_output=True, text=True)
    if r.returncode == 1:
        raise AssertionError(f"{path} differs from the golden {golden}:\n{r.stdout}")
    if r.returncode != 0:
        raise RuntimeError(f"halsim -e {line!r} failed:\n{r.stderr}")
