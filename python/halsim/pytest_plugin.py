"""pytest support for halsim: ``pytest -p halsim.pytest_plugin``.

The ``host`` fixture gives every test a fresh :class:`halsim.Host`, closed
(threads stopped, recordings finished, everything unloaded) after it. The
recordings a failed test made are kept and their paths printed with its
report; those of a passed test that lie in its ``tmp_path`` are removed.
``--update-golden`` makes :func:`halsim.assert_matches_golden` rewrite the
golden files.
"""
import os

import pytest

import halsim

_failed_key = pytest.StashKey[bool]()


def pytest_addoption(parser):
    parser.addoption("--update-golden", action="store_true",
                     help="halsim.assert_matches_golden writes the recordings as the golden files")


def pytest_configure(config):
    halsim.golden.update = config.getoption("--update-golden", False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.stash[_failed_key] = True


@pytest.fixture
def host(request, tmp_path):
    """A fresh halsim.Host for one test; ``host.tmp_path`` is the test's directory."""
    h = halsim.Host()
    h.tmp_path = tmp_path
    try:
        yield h
    finally:
        close_error = None
        try:
            h.close()
        except halsim.Error as e:
            close_error = e
        recorded = [os.path.abspath(p) for p in h.recordings]
        failed = request.node.stash.get(_failed_key, False)
        if failed and recorded:
            for p in recorded:  # in the JUnit report too, for the CI that reads it
                request.node.user_properties.append(("halsim_recording", p))
            tr = request.config.pluginmanager.get_plugin("terminalreporter")
            if tr is not None:
                tr.write_line("")
                tr.write_line(f"halsim: recording of failed test {request.node.nodeid} kept:")
                for p in recorded:
                    tr.write_line("  " + p)
        elif not failed:
            base = os.path.abspath(tmp_path)
            for p in recorded:
                if os.path.commonpath([base, p]) == base and os.path.exists(p):
                    os.remove(p)
        if close_error is not None:
            raise close_error
