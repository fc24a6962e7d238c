"""A gear change at standstill: 200 rpm in range 1, stop, 1500 rpm in range
3. quadrange shifts only while the spindle stands, meshes at 30 motor rpm
until the fork switches confirm the range, then scales the command."""
import pytest


def spindle(h, rpm):
    """M3 S<rpm>, or M5 for 0: speed command, brake and spindle on."""
    h.sets("spindle-speed-cmd", rpm)
    h.sets("spindle-brake", rpm == 0)
    h.sets("spindle-on", rpm != 0)


def test_range_1_to_range_3_at_standstill(machine):
    h = machine

    spindle(h, 200)  # range 1 is engaged already: 200 * 15.2 motor rpm
    h.wait("spindle-speed", 3040, periods=2000)
    assert h.getp("quadrange.0.gear") == 1
    assert h.getp("quadrange.0.ratio") == pytest.approx(15.2)

    spindle(h, 0)
    h.wait("spindle-at-zero", True, periods=2000)
    h.wait("spindle-enable", False, periods=10)

    spindle(h, 1500)  # range 3: the solenoids switch at once, at standstill
    h.wait("quadrange.0.gear", 3, periods=10)
    assert (h.gets("sol31"), h.gets("sol32")) == (False, True)
    h.wait("ls32", True, periods=1000)

    h.wait("spindle-speed", 2850, periods=2000)  # confirmed: 1500 * 1.9
    assert h.getp("quadrange.0.scale") == pytest.approx(1 / 1.9, abs=1e-12)
    assert (h.gets("ls31"), h.gets("ls34")) == (False, True)

    # The test stands of the other gearboxes took the same commands.
    h.wait("sim-spindle.2.speed", 1500, periods=2000)
    assert h.getp("duorange.0.SpindleGear") == 2
