"""A whole tool change against the plant models: pot 5 to the change
position, then the ten exchange steps, each waiting for the switches that
confirm its motions. The test plays the controller."""


def test_pot_5_is_prepared_and_exchanged(machine):
    h = machine

    # Preparation: the chain runs to pot 5, slows, overshoots and backs onto it.
    h.sets("pocket-number", 5)
    h.sets("pocket-prepare", True)
    h.wait("tool-prepared", True, periods=2000)
    h.sets("pocket-prepare", False)
    assert h.getp("sim-atc.0.pot") == 5
    assert h.getp("swingatc.0.dbOUTPUT") == 5
    assert (h.gets("TLCChainForward"), h.gets("TLCChainReverse")) == (False, True)

    # The axes stand at the tool change position: the controller asks for the change.
    h.sets("tool-change-position", True)
    h.sets("tool-change", True)

    # Step 1: pot down, spindle orientation requested.
    h.wait("spindle-orient", True, periods=100)
    assert h.gets("TLCPotDown") and not h.gets("TLCPotUp")

    # Steps 2 to 9: the step that waits is the one whose dbmask reads FALSE.
    # Each entry: the dbmask that drops when the step begins, and the
    # commands (or switches) that hold then.
    steps = [
        ("dbmask3", {"TLCArm60Set": True, "sim-atc.0.PotDown": True, "spindle-oriented": True}),
        ("dbmask4", {"TLCPotUnClamp": True, "ToolUnClamp": True, "AirBlast": True}),
        ("dbmask5", {"TLCArmDown": True, "tool-clamped": False}),
        ("dbmask6", {"TLCArm180Set": True}),
        ("dbmask7", {"TLCArmUp": True}),
        ("dbmask8", {"ToolUnClamp": False, "TLCPotUnClamp": False, "AirBlast": False}),
        ("dbmask9", {"TLCArm60Reset": True, "tool-clamped": True}),
        ("dbmask10", {"TLCArm180Reset": True, "TLCPotUp": True}),
    ]
    for mask, holds in steps:
        h.wait(f"swingatc.0.{mask}", False, periods=1000)
        assert {name: h.get(name) for name in holds} == holds, f"at {mask}"

    # Step 10: arm at 0 and pot up: the change is done.
    h.wait("tool-changed", True, periods=1000)
    assert not h.gets("tool-prepared")
    assert not h.gets("spindle-orient")
    h.sets("tool-change", False)
    h.sets("tool-change-position", False)

    # The changer stands at rest again, pot 5 at the change position.
    rest = {"ArmUp": True, "Arm60Reset": True, "Arm180Reset": True, "PotUp": True, "PotUnClamped": False, "pot": 5}
    assert {k: h.getp(f"sim-atc.0.{k}") for k in rest} == rest
