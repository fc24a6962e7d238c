"""Threads in real time from Python: a batch of addf and delf, and start()
on a chosen CPU."""
import os
import threading
import time

import pytest

import halsim


@pytest.fixture
def keepers(host):
    """Two latches that set ok-out in the first period they run (reset and
    ok-in high), beside a Python component that notes what the threads
    give latch 0's ok-out, from the updater thread."""
    seen = []
    c = host.component("plant", update=lambda c: seen.append(c["in"]), interval=0.002)
    c.pin("in", "bit", "in")
    host.load("halt_keeper", count=2)
    host.newthread("servo", 1_000_000)
    for i in (0, 1):
        host.setp(f"halt-keeper.{i}.ok-in", True)
        host.setp(f"halt-keeper.{i}.reset", True)
    host.net("ok", "halt-keeper.0.ok-out", "plant.in")
    return host, seen


def test_a_batch_lands_when_its_block_ends_in_real_time(keepers):
    h, seen = keepers
    h.start()
    # The updater's first update subscribes to the thread, which would
    # publish the thread's plan, held or not.
    for _ in range(1000):
        if seen:
            break
        time.sleep(0.001)
    with h.batch():
        h.addf("halt-keeper.0", "servo")
        del seen[:]
        time.sleep(0.05)  # some 50 periods, and updates between them
        assert seen and not any(seen), "held back while the block lives"
    assert h.wait("ok", True, periods=1000) >= 0
    assert h.show("funct", "halt-keeper.0")[0].thread == "servo"


def test_a_call_in_a_batch_sees_its_addf_and_delf_in_effect_in_real_time(keepers):
    h, _ = keepers
    h.start()
    with h.batch():
        h.addf("halt-keeper.0", "servo")
        h.addf("halt-keeper.1", "servo", 1)
        # wait lands them first, as a script's next command does.
        assert h.wait("halt-keeper.1.ok-out", True, periods=1000) >= 0
        h.delf("halt-keeper.1")
        h.setp("halt-keeper.1.reset", False)  # lands the delf: the latch no longer sees it
        watchdog = h.getp("halt-keeper.1.watchdog")
        time.sleep(0.01)
        assert h.getp("halt-keeper.1.watchdog") == watchdog, "no longer runs"
    assert [f.thread for f in h.show("funct")] == ["servo", None]
    h.stop()


def test_a_batch_while_stepped_changes_nothing_of_stepping(keepers):
    h, _ = keepers
    with h.batch():
        h.addf("halt-keeper.0", "servo")
        h.step()
        assert h.getp("halt-keeper.0.ok-out") is True
    with pytest.raises(halsim.Error, match="^batch: this batch was entered already"):
        b = h.batch()
        with b:
            pass
        with b:
            pass


@pytest.mark.parametrize("cpu", [-1, 1.5, "fast", True, 10**30, 1 << 20, [0]])
def test_start_refuses_a_cpu_that_is_no_cpu_in_real_time(keepers, cpu):
    h, _ = keepers
    h.addf("halt-keeper.0", "servo")
    with pytest.raises(halsim.Error, match=rf"^start: cpu {repr(cpu).replace('[', '.').replace(']', '.')} is "
                                           r"not a whole number from 0 to \d+ or 'auto'$"):
        h.start(cpu=cpu)
    assert not h.running


def test_start_refuses_a_cpu_the_machine_lacks_in_real_time(keepers):
    h, _ = keepers
    h.addf("halt-keeper.0", "servo")
    with pytest.raises(halsim.Error, match=r"^start: there is no CPU 1023 \(this machine has CPUs 0 to \d+\)"):
        h.start(cpu=1023)
    assert not h.running


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a CPU for the threads and one for the rest")
@pytest.mark.parametrize("cpu", ["auto", max(os.sched_getaffinity(0))])
def test_start_on_one_cpu_in_real_time(keepers, cpu):
    h, _ = keepers
    h.addf("halt-keeper.0", "servo")
    h.start(cpu=cpu)
    assert h.wait("ok", True, periods=1000) >= 0
    shown = h.run("show thread")
    where = f"CPU {cpu}, " if cpu != "auto" else "CPU "
    assert f"Real-time CPU: {where}" in shown, shown
    # The process's other threads are kept off it: this one too.
    pinned = int(shown.split("Real-time CPU: CPU ")[1].split(",")[0])
    assert pinned not in os.sched_getaffinity(threading.get_native_id())
    h.stop()
    assert pinned in os.sched_getaffinity(threading.get_native_id())
