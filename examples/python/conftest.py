"""The machine of examples/machine.hal for the Python examples.

Run them with (from the top of a built checkout):

    make python-examples

or, installed, PYTHONPATH=PREFIX/lib/halsim/python python3 -m pytest
PREFIX/share/halsim/examples/python.
"""
import pathlib

import pytest

pytest_plugins = ["halsim.pytest_plugin"]

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent


def source(h, script):
    h.run(f'source "{EXAMPLES / script}"')


def power_on(h):
    """The operator presses reset with the e-stop chain closed: the latch sets."""
    h.sets("estop-reset", True)
    h.wait("machine-ok", True, periods=100)
    h.sets("estop-reset", False)
    assert h.gets("estop-fault") is False


@pytest.fixture
def machine(host):
    """The whole machine against the plant models, powered on, every pin and
    signal recorded (kept when the test fails)."""
    source(host, "machine.hal")
    power_on(host)
    host.record(host.tmp_path / "machine.vcd", "*")
    return host
