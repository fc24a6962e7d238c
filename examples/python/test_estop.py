"""An e-stop trip with the spindle running: the drive faults, the latch
drops machine-ok at once and the operator sees the fault message; once the
fault clears, the reset button sets the latch again."""


def test_drive_fault_trips_the_latch_until_reset(machine):
    h = machine
    h.sets("spindle-speed-cmd", 200)
    h.sets("spindle-brake", False)
    h.sets("spindle-on", True)
    h.wait("spindle-speed", 3040, periods=2000)
    h.messages()  # only the messages of the trip from here

    h.sets("spindle-drive-fault", True)
    h.wait("machine-ok", False, periods=10)
    assert h.gets("estop-fault") is True
    assert h.messages() == ["Spindle drive fault"]

    # The controller answers the e-stop: spindle off, brake on.
    h.sets("spindle-on", False)
    h.sets("spindle-speed-cmd", 0)
    h.sets("spindle-brake", True)
    h.wait("spindle-at-zero", True, periods=2000)

    # The latch stays tripped after the fault clears, until the next reset edge.
    h.sets("spindle-drive-fault", False)
    h.step(50)
    assert h.gets("machine-ok") is False
    h.sets("estop-reset", True)
    h.wait("machine-ok", True, periods=10)
    h.sets("estop-reset", False)
    assert h.gets("estop-fault") is False
    assert h.messages() == []
