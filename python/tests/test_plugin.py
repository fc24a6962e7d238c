"""The pytest plugin: a fresh host per test, closed afterwards, and the
recording of a failed test kept."""


def test_failed_test_keeps_its_recording_and_passed_one_drops_it(pytester):
    pytester.makepyfile(test_rig="""
        import os
        import pytest

        def rig(host):
            host.load("halt_keeper")
            host.newthread("servo", 1_000_000)
            host.addf("halt-keeper.0", "servo")
            path = host.tmp_path / "latch.vcd"
            host.record(path, "halt-keeper.0.*")
            host.step(3)
            return path

        def test_passes(host):
            rig(host)

        def test_fails(host):
            rig(host)
            assert host.getp("halt-keeper.0.ok-out"), "the latch never set"

        def test_host_is_fresh(host):
            assert host.modules() == []
    """)
    result = pytester.runpytest("-p", "halsim.pytest_plugin", "--junitxml=report.xml")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*recording of failed test test_rig.py::test_fails kept:*", "*latch.vcd"])
    kept = [line.strip() for line in result.outlines if line.strip().endswith("latch.vcd")]
    assert len(kept) == 1
    text = open(kept[0]).read()
    assert "$enddefinitions" in text and "test_fails" in kept[0]
    passed_dir = [p for p in (pytester.path / "..").resolve().rglob("latch.vcd") if "test_passes" in str(p)]
    assert passed_dir == []
    report = (pytester.path / "report.xml").read_text()
    assert 'failures="1"' in report and 'name="halsim_recording"' in report
