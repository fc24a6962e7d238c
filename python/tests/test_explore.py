"""explore from Python: the tool changer's exchange against its plant, the
counterexample scripts replayed in a fresh host, and the errors."""
import os
import pathlib

import pytest

import halsim

EXAMPLES = pathlib.Path(os.environ.get("HALSIM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])) / \
    "examples" / "explore"
WITHDRAW = EXAMPLES / "toolchange-withdraw.hal"


@pytest.fixture
def changer(host):
    """toolchange-withdraw.hal's configuration, without its explore lines."""
    host.run(f"source {EXAMPLES / 'toolchanger.hal'}")
    host.sets("ToolChangePosition", True)
    host.sets("reqToolChange", True)
    return host


def replay(path):
    """Runs a counterexample script in a fresh host: the error it ends in,
    and the values it leaves."""
    with halsim.Host() as h:
        with pytest.raises(halsim.Error) as failed:
            h.run(f"source {path}")
        return str(failed.value), h.gets("reqToolChange"), h.gets("ToolChanged")


def test_a_held_request_always_reaches_tool_changed(changer):
    changer.always_reachable("ToolChanged")
    changer.never("TLCArmUp && TLCArmDown")
    r = changer.explore(counterexamples=changer.tmp_path, config=WITHDRAW)
    assert r.violations == [] and not r.partial
    assert r.states > 1 and r.transitions >= r.states - 1 and r.depth > 0 and r.seconds >= 0
    assert list(changer.tmp_path.iterdir()) == []


def test_a_withdrawn_request_finds_the_dead_end_and_its_script_replays_it(changer):
    changer.free("reqToolChange", [True, False])
    changer.always_reachable("ToolChanged")
    changer.never("ToolChanged")  # reached in some state: a second counterexample
    r = changer.explore(counterexamples=changer.tmp_path, config=WITHDRAW)
    assert not r.partial
    dead, reached = r.violations
    assert (dead.kind, dead.property) == ("always-reachable", "ToolChanged")
    assert 0 < dead.dead_ends < r.states and dead.periods > 0
    assert (reached.kind, reached.property, reached.dead_ends) == ("never", "ToolChanged", 0)
    assert {dead.counterexample, reached.counterexample} == {
        str(changer.tmp_path / "counterexample-1.hal"), str(changer.tmp_path / "counterexample-2.hal")}
    script = pathlib.Path(dead.counterexample).read_text()
    assert f"source {WITHDRAW}" in script and script.count("step 1 servo") == dead.periods
    changer.close()

    # The dead end: the request is withdrawn, and waiting never ends.
    message, request, changed = replay(dead.counterexample)
    assert "wait ToolChanged" in message and "10000 periods" in message
    assert (request, changed) == (False, False)
    # The invariant's script ends where ToolChanged is TRUE.
    message, _, changed = replay(reached.counterexample)
    assert "expect" in message and "ToolChanged" in message and changed is True


def test_max_states_gives_a_partial_result_that_decides_nothing(changer):
    changer.free("reqToolChange", [True, False])
    changer.always_reachable("ToolChanged")
    r = changer.explore(max_states=5)
    assert r.partial and r.states <= 5 and r.violations == []
    # The inputs and properties stay: a full run after it finds the dead end.
    full = changer.explore()
    assert not full.partial and full.states > 5
    assert [(v.kind, v.counterexample) for v in full.violations] == [("always-reachable", None)]


@pytest.mark.parametrize("call, message", [
    (lambda h: h.never("TLCArmUp &&"), "never: the expression 'TLCArmUp &&' ends"),
    (lambda h: h.always_reachable("ToolChanged && nosuch"), "nosuch"),
    (lambda h: h.free("nosuch", [True]), "free: no pin, parameter or signal named 'nosuch'"),
    (lambda h: h.free("ToolChanged", [True, False]), "writes the signal"),
    (lambda h: h.free("reqToolChange", [2.5]), "2.5"),
    (lambda h: h.explore(max_states=0), "--max-states '0'"),
    (lambda h: h.explore(counterexamples=h.tmp_path), "counterexamples needs config"),
])
def test_errors_raise_halsim_messages(changer, call, message):
    with pytest.raises(halsim.Error) as e:
        call(changer)
    assert message in str(e.value)
