"""One Host shared by Python threads, and Host calls from inside a
component's update: each call works or raises halsim.Error; none crashes,
hangs, leaves a thread running or a recording unfinished."""
import re
import threading
import time

import pytest

import halsim

TIMEOUT = 30  # seconds; a hang fails the test instead of the run


@pytest.fixture
def plant(host):
    """halt_keeper in a 1 ms thread beside a Python component whose update
    tells when it has run."""
    ran = threading.Event()
    c = host.component("plant", update=lambda c: ran.set(), interval=0.002)
    c.pin("in", "bit", "in")
    host.load("halt_keeper")
    host.newthread("servo", 1_000_000)
    host.addf("halt-keeper.0", "servo")
    host.net("ok", "halt-keeper.0.ok-out", "plant.in")
    return host, ran


def in_thread(call):
    """Runs call on a thread; returns the thread and what call raised."""
    raised = []

    def run():
        try:
            call()
        except halsim.Error as e:
            raised.append(e)

    t = threading.Thread(target=run)
    t.start()
    return t, raised


@pytest.mark.parametrize("real_time, call, message", [
    (False, lambda h: h.step(10**7), r"^step: ended after \d+ of 10000000 periods: another thread closed"),
    (False, lambda h: h.wait("ok", True, periods=10**8),
     "^wait ok: ended before it held: another thread closed"),
    # In real time the update comes from the updater thread, not from the wait: the
    # wait may begin after close() has begun.
    (True, lambda h: h.wait("ok", True, periods=10**9),
     "^(wait ok: ended before it held: another thread closed|this halsim.Host is closed)"),
])
def test_close_from_other_threads_ends_a_long_call_in_progress(plant, real_time, call, message):
    h, ran = plant
    if real_time:
        h.start()
    ran.clear()
    t, raised = in_thread(lambda: call(h))
    assert ran.wait(TIMEOUT)  # periods run
    if real_time:
        time.sleep(0.1)
    h.close()
    t.join(TIMEOUT)
    assert not t.is_alive()
    assert len(raised) == 1 and re.match(message, str(raised[0])), raised
    assert h.closed and threading.active_count() == 1
    with pytest.raises(halsim.Error, match="closed"):
        h.step()


def test_threads_starting_and_stopping_at_once_never_hang(plant):
    """Each round one thread starts while two stop, all at the same instant."""
    h, _ = plant
    rounds = 25
    barrier = threading.Barrier(3, timeout=TIMEOUT)
    refused = []

    def worker(starts):
        for _ in range(rounds):
            barrier.wait()
            if starts:
                try:
                    h.start()
                except halsim.Error as e:
                    refused.append(str(e))
            else:
                h.stop()

    threads = [threading.Thread(target=worker, args=(i == 0,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert all("already run" in r for r in refused), refused
    h.stop()
    assert not h.running and threading.active_count() == 1


def test_recordings_started_and_stopped_while_other_threads_step_are_finished(plant):
    h, ran = plant
    stepping = threading.Event()
    stepping.set()

    def step_on():
        while stepping.is_set():
            h.step(20_000)

    t, raised = in_thread(step_on)
    assert ran.wait(TIMEOUT)
    files = [h.tmp_path / f"run{i}.vcd" for i in range(20)]
    try:
        for f in files:
            h.record(f, "ok", "plant.*")
            time.sleep(0.002)
            h.record_stop()
    finally:
        stepping.clear()
        t.join(TIMEOUT)
    assert not t.is_alive() and raised == []
    finished = [f.read_text() for f in files]
    h.step(10)
    assert [f.read_text() for f in files] == finished
    assert all("$enddefinitions" in text for text in finished)
    with pytest.raises(halsim.Error, match="no recording to stop"):
        h.record_stop()


REFUSED = "is refused inside a component's update"


@pytest.mark.parametrize("call, works", [
    (lambda h: h.step(), False),
    (lambda h: h.start(), False),
    (lambda h: h.stop(), False),
    (lambda h: h.close(), False),
    (lambda h: h.wait("ok", True, periods=1), False),
    (lambda h: h.run("show pin"), False),
    (lambda h: h.record(h.tmp_path / "x.vcd", "ok"), False),
    (lambda h: h.component("other"), False),
    (lambda h: h.getp("plant.in"), True),
    (lambda h: h.net("spare", "halt-keeper.0.reset"), True),
    (lambda h: h.show("thread"), True),
    (lambda h: h.messages(), True),
])
@pytest.mark.parametrize("real_time", [False, True])
def test_host_calls_inside_an_update_in_real_time_or_stepped_work_or_raise(host, real_time, call, works):
    done = threading.Event()
    outcome = []

    def update(c):
        if done.is_set():
            return
        try:
            call(host)
            outcome.append(None)
        except halsim.Error as e:
            outcome.append(str(e))
        done.set()

    host.component("plant", update=update, interval=0.002).pin("in", "bit", "in")
    host.load("halt_keeper")
    host.newthread("servo", 1_000_000)
    host.addf("halt-keeper.0", "servo")
    host.net("ok", "halt-keeper.0.ok-out", "plant.in")
    if real_time:
        host.start()
    else:
        host.step()
    assert done.wait(TIMEOUT)
    if works:
        assert outcome == [None]
    else:
        assert len(outcome) == 1 and REFUSED in outcome[0]
    # The host goes on as before.
    host.stop()
    host.step(2)
    assert not host.closed and host.getp("plant.in") is False
