"""Campaigns as a user runs them: halsim.campaign() over the planted
sequence of tests/campaign (a fault that breaks the invariant at step 3
only), its outputs read back, the replay of a waited cell, bad files, and
the same cells on a Dask cluster of two workers on loopback."""
import os
import pathlib
import shutil
import socket
import subprocess
import warnings
from xml.etree import ElementTree

import pytest

import halsim
from halsim.program import program

SOURCE = pathlib.Path(os.environ.get("HALSIM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PLANTED = SOURCE / "tests" / "campaign" / "planted.campaign"
MODULES = [pathlib.Path(program()).resolve().parents[1] / "test-modules"]


def run(tmp_path, name="out", path=PLANTED, **options):
    return halsim.campaign(path, out=tmp_path / name, module_path=MODULES, **options)


def test_the_planted_fault_is_the_one_violated_cell_and_the_outputs_say_so(tmp_path):
    r = run(tmp_path, workers=2)
    assert r.status == 1
    assert r.counts == {"completed": 5, "waited": 4, "latched": 0, "violated": 1, "error": 0}
    violated = [c for c in r.cells if c["outcome"] == "violated"]
    assert [(c["fault"], c["point"]) for c in violated] == [("planted-step.0.glitch=TRUE", "step 3 +0")]
    assert "never planted-step.0.bad: broke at period 4" in violated[0]["detail"]
    # The jam holds the sequence at the step it comes in, the last one excepted.
    waited = {c["point"]: c["step"] for c in r.cells if c["outcome"] == "waited"}
    assert waited == {f"step {k} +0": str(k) for k in range(1, 5)}
    # The picture: well-formed, a square per cell, the legend with its counts.
    svg = ElementTree.parse(r.out / "matrix.svg").getroot()
    ns = "{http://www.w3.org/2000/svg}"
    assert len([e for e in svg.iter(ns + "rect") if e.find(ns + "title") is not None]) == 10
    texts = [e.text for e in svg.iter(ns + "text")]
    assert {"completed 5", "waited 4", "latched 0", "violated 1", "error 0"} <= set(texts)
    for c in r.cells:
        present = (r.out / "cells" / f"cell-{c['cell']}.hal").exists()
        assert present == (c["outcome"] != "completed")
        assert present == (r.out / "cells" / f"cell-{c['cell']}.vcd").exists()


def test_junit_has_a_case_per_cell_and_the_failure_gives_expected_and_actual(tmp_path):
    junitparser = pytest.importorskip("junitparser", reason="needs Debian's python3-junitparser")
    r = run(tmp_path)
    xml = junitparser.JUnitXml.fromfile(str(r.out / "junit.xml"))
    cases = [case for suite in xml for case in suite]
    assert len(cases) == len(r.cells) == 10
    failed = [case for case in cases if not case.is_passed]
    assert [(case.classname, case.name) for case in failed] == [("planted.planted-step.0.glitch=TRUE", "step 3 +0")]
    message = failed[0].result[0].message
    assert message.startswith("expected: completed, waited or latched; actual: violated")


def test_coverage_counts_the_steps_and_transitions_of_each_fault(tmp_path):
    r = run(tmp_path)
    rows = (r.out / "coverage.csv").read_text().splitlines()
    assert rows[0] == "fault,runs,step 1,step 2,step 3,step 4,step 5,1>2,2>3,3>4,4>5"
    # A jam at step k keeps the five runs of that fault from every step after k.
    assert rows[2] == "planted-step.0.jam=TRUE,5,5,4,3,2,1,4,3,2,1"
    assert rows[3] == "all,10,10,9,8,7,5,9,8,7,5"


def test_the_cells_are_the_same_whatever_the_workers(tmp_path):
    one = run(tmp_path, "one", workers=1)
    four = run(tmp_path, "four", workers=4)
    assert (one.out / "matrix.csv").read_bytes() == (four.out / "matrix.csv").read_bytes()
    assert (one.out / "coverage.csv").read_bytes() == (four.out / "coverage.csv").read_bytes()


def test_the_replay_of_a_waited_cell_ends_where_the_cell_did(tmp_path):
    r = run(tmp_path)
    cell = next(c for c in r.cells if c["outcome"] == "waited" and c["step"] == "3")
    script = r.out / "cells" / f"cell-{cell['cell']}.hal"
    with halsim.Host(module_path=[str(d) for d in MODULES]) as h:
        h.run(f"source {script}")  # ends in expect-expr of step 3, which holds
        assert h.getp("planted-step.0.step") == 3 and h.getp("planted-step.0.done") is False
        assert h.show("thread")[0].periods == int(cell["periods"])


@pytest.mark.parametrize("line, error", [
    ("fault planted-step.0.stik=TRUE", "bad.campaign:6: fault planted-step.0.stik: no input pin or signal"),
    ("fault planted-step.0.jam=", "bad.campaign:6: fault: 'planted-step.0.jam=' has an empty value"),
    ("never planted-step.0.bad &&", "bad.campaign:6: never: "),
    ("fault planted-step.0.step=1", "bad.campaign:6: fault planted-step.0.step: an output pin"),
    ("fault planted-step.0.jam=7", "bad.campaign:6: fault planted-step.0.jam: "),
])
def test_a_bad_campaign_names_its_line_and_runs_nothing(tmp_path, line, error):
    text = PLANTED.read_text().replace("never planted-step.0.bad", "# (none)")
    lines = text.splitlines()
    lines.insert(5, line)
    bad = tmp_path / "bad.campaign"
    bad.write_text("\n".join(lines) + "\n")
    shutil.copy(PLANTED.parent / "planted.hal", tmp_path)
    with pytest.raises(halsim.Error) as e:
        halsim.campaign(bad, out=tmp_path / "out", module_path=MODULES)
    assert error in str(e.value)
    assert not (tmp_path / "out").exists()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def cluster(tmp_path):
    """A dask-scheduler and two dask-worker processes on loopback."""
    pytest.importorskip("distributed", reason="needs Debian's python3-distributed")
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    started = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path, env=env)]
    try:
        for _ in range(2):
            started.append(subprocess.Popen(["dask-worker", address, "--nworkers", "1", "--nthreads", "1",
                                             "--no-dashboard", "--local-directory", str(tmp_path)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path,
                                            env=env))
        from distributed import Client
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # tornado's, in this Debian release
            with Client(address, timeout=30) as client:
                client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for p in reversed(started):
            p.terminate()
        for p in started:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def test_a_dask_cluster_gives_the_cells_of_the_local_run(tmp_path, cluster):
    local = run(tmp_path, "local", workers=2)
    dask = run(tmp_path, "dask", scheduler=cluster)
    assert dask.status == local.status == 1
    assert (dask.out / "matrix.csv").read_bytes() == (local.out / "matrix.csv").read_bytes()
    assert (dask.out / "coverage.csv").read_bytes() == (local.out / "coverage.csv").read_bytes()
