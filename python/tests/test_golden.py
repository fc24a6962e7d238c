"""assert_matches_golden and --update-golden, in a pytest run of their own."""
import subprocess
import sys
import textwrap

TEST = textwrap.dedent('''
    import halsim

    def test_spindle(host):
        for line in ["load sim_spindle", "newthread servo 1000000 fp", "addf sim-spindle.0 servo",
                     "setp sim-spindle.0.enable TRUE", "setp sim-spindle.0.ramp RAMP",
                     "setp sim-spindle.0.command 300"]:
            host.run(line)
        host.record(host.tmp_path / "spindle.vcd", "sim-spindle.0.*")
        host.run("step 10")
        host.record_stop()
        halsim.assert_matches_golden(host.tmp_path / "spindle.vcd", lag=LAG)
''')


def run(pytester, ramp, lag, *options):
    pytester.makepyfile(test_spindle=TEST.replace("RAMP", str(ramp)).replace("LAG", str(lag)))
    return pytester.runpytest_subprocess("-p", "halsim.pytest_plugin", "-p", "no:cacheprovider", *options)


def test_update_writes_the_golden_and_a_changed_run_fails_with_the_divergence(pytester):
    r = run(pytester, 100, 0)
    r.assert_outcomes(failed=1)
    r.stdout.fnmatch_lines(["*no golden file*--update-golden*"])

    run(pytester, 100, 0, "--update-golden").assert_outcomes(passed=1)
    assert (pytester.path / "golden" / "spindle.vcd").is_file()
    run(pytester, 100, 0).assert_outcomes(passed=1)

    # A slower ramp reaches the speed a period later: within a lag of 1, not without.
    run(pytester, 75, 1).assert_outcomes(failed=1)
    r = run(pytester, 75, 0)
    r.assert_outcomes(failed=1)
    r.stdout.fnmatch_lines(["*differs from the golden*", "*sim-spindle.0.speed: first differs at*"])
