"""The host from Python: values and their errors, the shell's commands,
run(), and the one-host-at-a-time rule."""
import os
import signal
import threading

import pytest

import halsim


def halsim_text(v):
    return repr(v).removesuffix(".0")


@pytest.fixture
def latch(host):
    """halt_keeper in a 1 ms thread, its reset and ok-in on signals."""
    host.load("halt_keeper")
    host.newthread("servo", 1_000_000)
    host.addf("halt-keeper.0", "servo")
    host.net("chain", "halt-keeper.0.ok-in")
    host.net("reset", "halt-keeper.0.reset")
    host.sets("chain", True)
    return host


def test_values_round_trip_as_python_types(latch):
    h = latch
    h.sets("reset", True)
    h.step()
    assert h.getp("halt-keeper.0.ok-out") is True
    assert h.gets("reset") is True
    h.load("sim_spindle")
    h.setp("sim-spindle.0.ramp", 250)  # an int where a float goes
    assert h.getp("sim-spindle.0.ramp") == 250.0 and isinstance(h.getp("sim-spindle.0.ramp"), float)
    h.setp("sim-spindle.0.command", float("inf"))
    assert h.get("sim-spindle.0.command") == float("inf")


@pytest.mark.parametrize("call, exc, message", [
    (lambda h: h.sets("chain", "TRUE"), TypeError, "sets 'chain': a HAL value is a bool, int or float, not str"),
    (lambda h: h.sets("chain", 2), halsim.Error, "sets 'chain': 2 is not a bit value"),
    (lambda h: h.sets("chain", 1.0), halsim.Error, "sets: signal 'chain' is bit, not float"),
    (lambda h: h.setp("halt-keeper.0.ok-in", True), halsim.Error,
     "setp: pin 'halt-keeper.0.ok-in' is linked to signal 'chain'; set the signal or unlink the pin"),
    (lambda h: h.setp("halt-keeper.0.ok-out", True), halsim.Error, "is an output; only input pins can be set"),
    (lambda h: h.setp("no.such.pin", True), halsim.Error, "setp: no pin or parameter named 'no.such.pin'"),
    (lambda h: h.getp("no.such.pin"), halsim.Error, "getp: no pin or parameter named 'no.such.pin'"),
    (lambda h: h.load("no_such_module"), halsim.Error, "load no_such_module: no plug-in"),
    (lambda h: h.net("chain", "halt-keeper.0.reset"), halsim.Error,
     "net: pin 'halt-keeper.0.reset' is already linked to signal 'reset'"),
    (lambda h: h.newthread("servo", 1000), halsim.Error, "newthread: thread 'servo' already exists"),
    (lambda h: h.step(-1), halsim.Error, "step: cannot step -1 periods"),
    (lambda h: h.wait("reset", 1.5), halsim.Error, "wait: 'reset' is bit, not float"),
    (lambda h: h.wait("reset", True, periods=3), halsim.Error, "wait reset: still FALSE after 3 periods, want TRUE"),
    (lambda h: h.wait("reset", True, op="<"), halsim.Error, "wait: comparison < applies to s32 and float values only"),
    (lambda h: h.wait("reset", True, op="=~"), halsim.Error, "wait: comparison '=~' is not ==, !=, <, <=, > or >="),
    (lambda h: h.inject("hal_nothing", 1), halsim.Error, "inject: no host operation 'hal_nothing'"),
    (lambda h: h.show("widget"), halsim.Error, "show: kind 'widget'"),
    (lambda h: h.kins_inverse([0] * 9), halsim.Error, "kins: no kinematics module is loaded"),
    (lambda h: h.kins_inverse([0] * 3), halsim.Error, "pose must hold 9 numbers, not 3"),
    # Near spellings, as the shell offers them.
    (lambda h: h.getp("halt-keeper.0.ok-ot"), halsim.Error, "'halt-keeper.0.ok-ot' (did you mean 'halt-keeper.0.ok-out'?)"),
    (lambda h: h.gets("chian"), halsim.Error, "gets: no signal named 'chian' (did you mean 'chain'?)"),
    (lambda h: h.addf("halt-keeper.0", "sevro"), halsim.Error, "'sevro' (did you mean 'servo'?)"),
    (lambda h: h.step(1, "srvo"), halsim.Error, "step: no thread named 'srvo' (did you mean 'servo'?)"),
    (lambda h: h.unload("halt_keepr"), halsim.Error, "'halt_keepr' is not loaded (did you mean 'halt_keeper'?)"),
    (lambda h: h.load("halt_keepr"), halsim.Error, "(did you mean 'halt_keeper'?)"),
])
def test_bad_input_raises_with_the_hosts_message_and_changes_nothing(latch, call, exc, message):
    h = latch
    before = (h.show("pin"), h.show("sig"), h.modules(), h.show("thread")[0].periods)
    with pytest.raises(exc) as e:
        call(h)
    assert message in str(e.value)
    if "still FALSE" not in message:  # a wait that times out has run its periods
        assert (h.show("pin"), h.show("sig"), h.modules(), h.show("thread")[0].periods) == before


@pytest.mark.parametrize("value, message", [
    (2**31, "setp 'sim-atc.0.stick': 2147483648 is outside s32"),
    (-2**31 - 1, "-2147483649 is outside s32"),
    (10**30, "is outside s32"),
    (3.0, "setp: pin 'sim-atc.0.stick' is s32, not float"),
    (True, "setp: pin 'sim-atc.0.stick' is s32, not bit"),
])
def test_s32_values_are_checked(host, value, message):
    host.load("sim_atc")
    host.setp("sim-atc.0.stick", -2**31)
    with pytest.raises(halsim.Error, match=message):
        host.setp("sim-atc.0.stick", value)
    assert host.getp("sim-atc.0.stick") == -2**31


def test_show_gives_named_tuples(latch):
    h = latch
    pin = h.show("pin", "halt-keeper.0.ok-*")
    assert [p.name for p in pin] == ["halt-keeper.0.ok-in", "halt-keeper.0.ok-out"]
    assert pin[0] == halsim.PinInfo("halt-keeper.0.ok-in", "halt_keeper", "bit", "in", True, "chain")
    assert pin[1].signal is None and pin[1].dir == "out"
    (sig,) = h.show("sig", "chain")
    assert (sig.value, sig.writer, sig.pins) == (True, None, ["halt-keeper.0.ok-in"])
    (thread,) = h.show("thread")
    assert (thread.name, thread.period_ns, thread.fp, thread.functs) == ("servo", 1_000_000, True, ["halt-keeper.0"])
    assert h.show("comp", "halt*")[0].module == "halt_keeper"
    assert h.show("funct")[0].thread == "servo"


def test_run_shares_the_interpreter_and_raises_located_messages(latch, tmp_path):
    h = latch
    script = tmp_path / "press.hal"
    script.write_text("sets reset TRUE\nstep\n")
    assert h.run(f"source {script}\ngetp halt-keeper.0.ok-out\n") == "TRUE\n"
    assert h.getp("halt-keeper.0.ok-out") is True  # the same host
    with pytest.raises(halsim.Error) as e:
        h.run("expect machine-nothing TRUE\nexpect halt-keeper.0.ok-out FALSE\n")
    assert str(e.value) == ("run:1: expect: no pin, parameter or signal named 'machine-nothing'")
    with pytest.raises(halsim.Error) as e:
        h.run("expect halt-keeper.0.ok-out FALSE\necho after\n")
    assert str(e.value) == "run:1: expect halt-keeper.0.ok-out: got TRUE, want FALSE"


def test_kinematics_and_messages_and_injection(host):
    host.load("headxform")
    host.setp("headxform.pivot-length", 250)
    joints = (10, 20, 30, 0, 15, 0, 0, 0, 0)
    start = (1, 2, 3, 0, 0, 0, 0, 0, 0)
    pose = host.kins_forward(joints, pose=start)
    # The same numbers as the shell prints, and the result kept as its pose.
    words = " ".join(map(str, joints))
    assert host.run(f"kins pose {' '.join(map(str, start))}\nkins forward {words}\nkins pose") == (
        " ".join(halsim_text(v) for v in pose) + "\n") * 2
    inverse = host.kins_inverse(pose)
    assert len(inverse) == 9 and all(isinstance(v, float) for v in inverse)

    host.inject("hal_init", 1)
    with pytest.raises(halsim.Error, match="load faultpopup: failed with code -12"):
        host.load("faultpopup")
    assert "faultpopup" not in host.modules()
    host.load("faultpopup")
    host.newthread("t", 1_000_000)
    host.addf("faultpopup.0", "t")
    host.setp("faultpopup.0.in", True)
    host.step(2)
    assert host.messages() == ["Spindle drive fault"]
    assert host.messages() == []


def test_one_host_at_a_time_and_closing_unloads(tmp_path):
    with halsim.Host() as h:
        h.load("halt_keeper")
        with pytest.raises(halsim.Error, match="open already"):
            halsim.Host()
    assert h.closed
    with pytest.raises(halsim.Error, match="closed"):
        h.getp("halt-keeper.0.ok-out")
    with halsim.Host() as again:
        assert again.modules() == [] and again.show("pin") == []


def test_stepping_lets_other_python_threads_run(latch):
    h = latch
    ticks = []
    stop = threading.Event()

    def watchdog():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=watchdog)
    t.start()
    try:
        ticks.clear()
        h.step(1_000_000)
    finally:
        stop.set()
        t.join()
    assert len(ticks) >= 3  # none could run if the GIL were held


def test_real_time_run_and_wait(latch):
    h = latch
    h.start()
    assert h.running
    with pytest.raises(halsim.Error, match="^step is refused while threads run"):
        h.step()
    h.sets("reset", True)
    assert h.wait("halt-keeper.0.ok-out", True, periods=1000) >= 0
    h.stop()
    assert not h.running and h.show("thread")[0].wakeups > 0


def test_a_watchdog_thread_can_stop_a_wait_in_real_time(latch):
    h = latch
    h.start()
    watchdog = threading.Timer(0.05, h.stop)
    watchdog.start()
    try:
        with pytest.raises(halsim.Error, match="wait reset: the threads were stopped before it held"):
            h.wait("reset", True, periods=10**9)
    finally:
        watchdog.join()
    assert not h.running


def test_operator_messages_in_run_are_shown_not_raised(host, capfd):
    host.load("faultpopup")
    host.newthread("t", 1_000_000)
    host.addf("faultpopup.0", "t")
    # After a stop inside run() the shell's own sink shows messages again.
    host.run("start\nstop\nsetp faultpopup.0.in TRUE\nstep 2\n")
    assert "Spindle drive fault" in capfd.readouterr().err
    assert host.messages() == ["Spindle drive fault"]


def test_notices_in_run_are_shown_not_raised(latch, capfd):
    assert latch.run("list pin nothing*") == ""
    assert "run:1: no pin matches 'nothing*'" in capfd.readouterr().err


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("run", [
    lambda h: h.step(10**9),
    lambda h: h.wait("reset", True, periods=10**9),
])
def test_python_signal_handlers_run_during_long_periods(latch, run):
    """As Ctrl-C does: the handler's exception ends the run."""
    def handler(signo, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    try:
        with pytest.raises(Interrupted):
            run(latch)
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, old)
    assert 0 < latch.show("thread")[0].periods < 10**9


def test_module_parameters_take_python_values(host):
    host.load("faultpopup", count=2)
    assert [f.name for f in host.show("funct", "faultpopup*")] == ["faultpopup.0", "faultpopup.1"]
    host.load("halt_keeper", names=["left", "right"])
    assert [f.name for f in host.show("funct", "left") + host.show("funct", "right")] == ["left", "right"]
    with pytest.raises(halsim.Error, match="failed with code -22"):
        host.load("sim_spindle", count=-1)
