"""Campaigns from Python: halsim's ``campaign`` command run as a program.

    r = halsim.campaign("examples/campaign/toolchange.campaign", out=tmp_path / "tc")
    assert r.counts["violated"] == 0
    r.cells[0]["outcome"]   # the rows of matrix.csv

See docs/campaign.md for the file and its outputs.
"""
import csv
import dataclasses
import pathlib
import re
import subprocess

import halsim

from .program import program, word


@dataclasses.dataclass
class CampaignResult:
    status: int         # halsim's exit status: 0, or 1 when a cell is violated or error
    summary: str        # the line "campaign: N runs, ..."
    out: pathlib.Path   # the folder of the outputs
    cells: list         # matrix.csv, a dict per cell
    counts: dict        # outcome -> cells
    stderr: str


def campaign(path, out=None, workers=None, scheduler=None, module_path=()):
    """Runs the campaign file at path (outputs in out, default a folder named
    after it in the current directory) on `workers` local processes (default
    one per core), or on the Dask cluster at `scheduler` (tcp://HOST:PORT).
    module_path: directories of plug-ins, searched first. Raises halsim.Error
    with halsim's message when the campaign cannot run."""
    words = ["campaign", path]
    if out is not None:
        words += ["--out", out]
    if workers is not None:
        words += ["--workers", workers]
    if scheduler is not None:
        words += ["--scheduler", scheduler]
    argv = [program()]
    for d in module_path:
        argv += ["-M", str(d)]
    argv += ["-e", " ".join(word(w) for w in words)]
    r = subprocess.run(argv, capture_output=True, text=True)
    summary = next((l for l in r.stdout.splitlines() if l.startswith("campaign: ")), None)
    if r.returncode not in (0, 1) or summary is None:
        errors = [l for l in r.stderr.splitlines() if not l.startswith(("halsim: ", "campaign: "))]
        raise halsim.Error("\n".join(errors) or r.stderr.strip() or f"halsim exited {r.returncode}")
    folder = pathlib.Path(summary.rsplit("; ", 1)[1])
    with open(folder / "matrix.csv", newline="") as f:
        cells = list(csv.DictReader(f))
    counts = {m.group(2): int(m.group(1)) for m in re.finditer(r"(\d+) (completed|waited|latched|violated|error)",
                                                               summary)}
    return CampaignResult(r.returncode, summary, folder, cells, counts, r.stderr)
