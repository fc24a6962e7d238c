"""Lock-step through Modbus: RUNS runs (default 20) of a tool change driven
only by a pymodbus client through the step register, each in a fresh
halsim recording every pin and signal; prints whether the recordings are
identical (the $date line aside).

    python3 bench/modbus_lockstep.py HALSIM [RUNS]
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "modbus"))
os.environ["HALSIM"] = os.path.abspath(sys.argv[1])

from pymodbus.client import ModbusTcpClient  # noqa: E402

from conftest import Halsim  # noqa: E402
from toolchange import MACHINE, TOOLCHANGE_MAP, recording, toolchange_by_modbus  # noqa: E402


def one_run(work, n):
    with open(os.path.join(work, "tc.map"), "w") as f:
        f.write(TOOLCHANGE_MAP)
    h = Halsim(work)
    h.run(f"source {MACHINE}")
    port = h.serve("tc.map", "step")
    h.run(f"record run{n}.vcd *")
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    toolchange_by_modbus(client)
    client.close()
    h.run("record stop")
    if h.close() != 0:
        raise SystemExit(f"run {n}: halsim failed:\n" + "\n".join(h.log()))
    return recording(os.path.join(work, f"run{n}.vcd"))


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="modbus-lockstep-") as work:
        first, differ, took = None, 0, []
        for n in range(runs):
            start = time.monotonic()
            lines = one_run(work, n)
            took.append(time.monotonic() - start)
            if first is None:
                first = lines
            elif lines != first:
                differ += 1
    took.sort()
    print(f"lock-step tool change through Modbus: {runs} runs, {runs - differ} identical recordings "
          f"({len(first)} lines each; goal all {runs}); a run takes {took[0]:.2f} to {took[-1]:.2f} s")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
