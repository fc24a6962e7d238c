"""A tool change driven only through Modbus, as a plant simulator or PLC
would drive it in lock-step time, and the same tool change as a script:
for the tests and the lock-step benchmark."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

MACHINE = os.path.join(HERE, "..", "..", "examples", "machine.hal")

TOOLCHANGE_MAP = """\
estop-reset           coil      0
pocket-prepare        coil      1
tool-change-position  coil      2
tool-change           coil      3
machine-ok            discrete  0
tool-prepared         discrete  1
tool-changed          discrete  2
pocket-number         holding   0  s32
@step 10
"""

# The same tool change as the shell runs it: set, then wait for the answer.
TOOLCHANGE_SCRIPT = """\
sets estop-reset TRUE
wait machine-ok TRUE 100
sets estop-reset FALSE
sets pocket-number 5
sets pocket-prepare TRUE
wait tool-prepared TRUE 2000
sets pocket-prepare FALSE
sets tool-change-position TRUE
sets tool-change TRUE
wait tool-changed TRUE 2000
step 20
"""


def toolchange_by_modbus(client):
    def wait(discrete, most):
        for _ in range(most + 1):
            if client.read_discrete_inputs(discrete, 1).bits[0]:
                return
            assert not client.write_register(10, 1).isError()
        raise AssertionError(f"discrete {discrete} still FALSE")

    client.write_coil(0, True)
    wait(0, 100)
    client.write_coil(0, False)
    client.write_registers(0, [0, 5])
    client.write_coil(1, True)
    wait(1, 2000)
    client.write_coil(1, False)
    client.write_coil(2, True)
    client.write_coil(3, True)
    wait(2, 2000)
    client.write_register(10, 20)


def recording(path):
    with open(path) as f:
        return [line for line in f if not line.startswith("$date")]
