"""Components written in Python: pins declared from Python, updates between
periods (stepped and in real time), and what a failing update does."""
import re
import threading
import time

import pytest

import halsim


@pytest.fixture
def rig(host):
    """A Python 'plant' that copies its input to its output and counts its
    updates, wired in a 1 ms thread beside halt_keeper."""
    calls = []

    def update(c):
        calls.append(threading.get_ident())
        c["out"] = c["in"]
        c["count"] = c["count"] + 1

    c = host.component("plant", update=update, interval=0.002)
    assert c.pin("in", "bit", "in") == "plant.in"
    c.pin("out", "bit", "out")
    c.pin("count", "s32", "io")
    host.load("halt_keeper")
    host.newthread("servo", 1_000_000)
    host.addf("halt-keeper.0", "servo")
    host.net("ok", "halt-keeper.0.ok-out", "plant.in")
    host.net("echo", "plant.out")
    return host, c, calls


def test_update_runs_after_every_stepped_period(rig):
    h, c, calls = rig
    h.net("reset", "halt-keeper.0.reset")
    h.net("chain", "halt-keeper.0.ok-in")
    h.sets("chain", True)
    h.step(3)
    assert len(calls) == 3 and c.is_ready
    assert h.gets("echo") is False
    h.sets("reset", True)
    h.step()  # the latch sets in this period; the plant sees it after it
    assert (h.gets("ok"), h.gets("echo"), h.getp("plant.count")) == (True, True, 4)
    assert h.wait("plant.count", 10) == 6
    assert h.wait("plant.count", 12, op=">") == 3
    with pytest.raises(halsim.Error, match="wait plant.count: still 13 after 0 periods, want < 0"):
        h.wait("plant.count", 0, periods=0, op="<")
    assert h.show("comp", "plant")[0] == halsim.CompInfo("plant", c_id(h), None, True)


def c_id(h):
    return h.show("comp", "plant")[0].id


@pytest.mark.parametrize("call, message", [
    (lambda c: c.pin("in", "bit", "in"), "a pin named 'plant.in' exists already"),
    (lambda c: c.pin("x", "word", "in"), "type 'word' is not bit, s32 or float"),
    (lambda c: c.pin("x", "bit", "sideways"), "direction 'sideways' is not in, out or io"),
    (lambda c: c.__setitem__("in", True), "pin 'plant.in' is an input; the component only reads it"),
    (lambda c: c.__setitem__("count", 1.5), "pin 'plant.count' is s32, not float"),
    (lambda c: c["nothing"], "component 'plant' has no pin 'nothing'"),
    (lambda c: c["ot"], r"component 'plant' has no pin 'ot' \(did you mean 'out'\?\)"),
])
def test_component_errors(rig, call, message):
    _, c, _ = rig
    with pytest.raises(halsim.Error, match=message):
        call(c)


def test_no_pins_once_ready_and_names_are_unique(rig):
    h, c, _ = rig
    with pytest.raises(halsim.Error, match="a component named 'plant' exists already"):
        h.component("plant")
    h.step()
    with pytest.raises(halsim.Error, match="is ready"):
        c.pin("late", "bit", "in")
    h.inject("hal_init", 1)
    with pytest.raises(halsim.Error, match=r"refused component 'other' \(code -12\)"):
        h.component("other")


def test_a_failing_update_stops_the_run_and_reraises_with_traceback(rig):
    h, c, calls = rig

    def broken(c):
        if len(calls) >= 2:
            raise ValueError("model lost its footing")
        calls.append(1)

    c.update = broken
    svg = h.tmp_path / "run.svg"
    h.record(svg, "ok", "echo")
    with pytest.raises(ValueError, match="model lost its footing") as e:
        h.step(100)
    assert e.traceback[-1].name == "broken"
    assert h.show("thread")[0].periods == 3  # stopped in the period it failed
    assert svg.read_text().rstrip().endswith("</svg>")  # the recording was finished
    with pytest.raises(halsim.Error, match="no recording to stop"):
        h.record_stop()
    # Through the shell the same.
    with pytest.raises(ValueError):
        h.run("step 5")


def test_real_time_updates_come_from_a_normal_thread(rig):
    h, c, calls = rig
    h.start()
    try:
        h.wait("plant.count", 5, periods=100_000)
        time.sleep(0.01)
    finally:
        h.stop()
    idents = set(calls)
    assert len(idents) == 1 and threading.get_ident() not in idents
    # The update thread is no real-time thread: its scheduling is the default.
    assert c["count"] >= 5


def test_a_failing_update_in_real_time_stops_the_threads(rig):
    h, c, _ = rig

    def broken(c):
        raise RuntimeError("stalled")

    c.update = broken
    h.start()
    with pytest.raises(RuntimeError, match="stalled"):
        h.wait("plant.count", 1_000_000, periods=10_000_000)
    assert not h.running
    c.update = None
    h.step()  # stepping works again: the failure was raised once


def test_values_written_outside_an_update_reach_the_host_at_once(rig):
    h, c, _ = rig
    c.update = None
    c["out"] = True
    assert h.gets("echo") is True
    h.unlinkp("plant.in")
    h.setp("plant.in", True)
    assert c["in"] is True


def test_real_time_writes_go_through_the_mailbox(rig):
    h, c, _ = rig
    c.update = None
    h.start()
    try:
        c["out"] = True
        assert h.wait("echo", True, periods=1000) >= 0
    finally:
        h.stop()
    assert h.gets("echo") is True


def test_an_update_failure_in_real_time_not_raised_yet_is_raised_at_close(rig):
    h, c, _ = rig

    failed = threading.Event()

    def broken(c):
        failed.set()
        raise KeyError("late")

    c.update = broken
    h.start()
    assert failed.wait(10)
    with pytest.raises(KeyError, match="late"):
        h.close()
    assert h.closed


def test_real_time_updates_see_the_newest_values_after_a_long_interval(host):
    """Between two updates far more periods run than the sample ring holds:
    the update still sees the value set meanwhile, not the oldest samples."""
    seen = []

    def update(c):
        seen.append((time.monotonic(), c["in"]))

    c = host.component("slow", update=update, interval=0.3)
    c.pin("in", "bit", "in")
    host.net("src", "slow.in")
    host.newthread("fast", 20_000)  # 15,000 periods an interval
    host.start()
    try:
        time.sleep(0.1)
        host.sets("src", True)
        set_at = time.monotonic()
        deadline = set_at + 20
        while not any(t > set_at + 0.05 for t, _ in seen) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        host.stop()
    after = [v for t, v in seen if t > set_at + 0.05]
    assert after and after[0] is True


@pytest.mark.parametrize("call, message, comps", [
    (lambda h: h.component("plant\x00evil"), r"component: name 'plant\x00evil' holds a NUL byte", []),
    (lambda h: h.component("plant\nevil"), r"component: name 'plant\x0aevil' holds a control character", []),
    (lambda h: h.component("plant").pin("x\x00y", "bit", "in"), r"pin: name 'plant.x\x00y' holds a NUL byte",
     ["plant"]),
    (lambda h: h.component("plant").pin("x\ry", "bit", "in"), r"pin: name 'plant.x\x0dy' holds a control",
     ["plant"]),
    (lambda h: h.newthread("servo\n", 1_000_000), r"newthread: thread name 'servo\x0a' holds a control", []),
    (lambda h: h.net("ok\x00x", "a.ok-in"), r"net: signal name 'ok\x00x' holds a NUL byte", []),
    (lambda h: h.load("halt_keeper", names="a\x00b"), r"load: 'names=a\x00b' holds a NUL byte", []),
    (lambda h: h.load("halt_keeper", names="a\tb"), r"pin name 'a\x09b.ok-in' holds a control character", []),
])
def test_names_with_nul_or_control_characters_are_refused_whole(host, call, message, comps):
    with pytest.raises(halsim.Error, match=re.escape(message)):
        call(host)
    assert [c.name for c in host.show("comp")] == comps
    assert host.show("pin") == [] and host.show("thread") == [] and host.show("sig") == []
