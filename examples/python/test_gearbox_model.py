"""The machine's four-range gearbox modelled in Python in place of
sim_quadrange: two shift forks, each a double-acting cylinder that travels
while exactly one solenoid of its pair is on and makes the limit switch at
the end it reaches. quadrange runs its gear change against it."""
import pytest

TRAVEL = 20  # periods from one end switch to the other


class Fork:
    """A fork between a rest switch and a work switch; starts at rest."""

    def __init__(self):
        self.pos = 0  # 0 at the rest switch, TRAVEL at the work switch

    def move(self, to_work, to_rest):
        if to_work != to_rest:
            self.pos = min(TRAVEL, self.pos + 1) if to_work else max(0, self.pos - 1)
        return self.pos == 0, self.pos == TRAVEL  # rest switch, work switch


def gearbox(h):
    """Makes the Python gearbox component and puts it in sim_quadrange's place."""
    first, second = Fork(), Fork()  # range 1: ls31 and ls34 made

    def update(c):
        # sol31/sol32 move the first fork between ls31 and ls32, sol34/sol35
        # the second between ls34 and ls33.
        c["ls31"], c["ls32"] = first.move(to_work=c["sol32"], to_rest=c["sol31"])
        c["ls34"], c["ls33"] = second.move(to_work=c["sol35"], to_rest=c["sol34"])

    c = h.component("pygearbox", update=update)
    for sol in ("sol31", "sol32", "sol34", "sol35"):
        c.pin(sol, "bit", "in")
    for ls in ("ls31", "ls32", "ls33", "ls34"):
        c.pin(ls, "bit", "out")
    c["ls31"] = c["ls34"] = True

    h.delf("sim-quadrange.0")
    for n in ("31", "32", "34", "35"):
        h.net(f"sol{n}", f"pygearbox.sol{n}")
    for n in ("31", "32", "33", "34"):
        h.unlinkp(f"sim-quadrange.0.ls{n}")
        h.net(f"ls{n}", f"pygearbox.ls{n}")
    return c


def test_quadrange_shifts_against_the_python_gearbox(machine):
    h = machine
    model = gearbox(h)
    h.step()
    assert model.is_ready

    h.sets("spindle-speed-cmd", 1500)  # range 3, from standstill in range 1
    h.sets("spindle-brake", False)
    h.sets("spindle-on", True)
    h.wait("quadrange.0.gear", 3, periods=10)
    assert (model["sol31"], model["sol32"]) == (False, True)
    assert model["ls31"] is False  # the first fork has left its rest switch

    taken = h.wait("ls32", True, periods=1000)
    assert taken == pytest.approx(TRAVEL, abs=2)
    h.wait("spindle-speed", 2850, periods=2000)  # confirmed: 1500 * 1.9
    assert (h.gets("ls31"), h.gets("ls34")) == (False, True)
