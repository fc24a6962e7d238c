"""h.serve_modbus: the same server as halsim's serve modbus, driven by
pymodbus from this process while the host steps on the server's threads."""
from pymodbus.client import ModbusTcpClient

MAP = """\
chain               coil      0
halt-keeper.0.ok-out discrete 0
@step 10
"""


def test_serve_modbus_steps_the_machine_from_the_servers_threads(host, tmp_path):
    h = host
    h.load("halt_keeper")
    h.newthread("servo", 1_000_000)
    h.addf("halt-keeper.0", "servo")
    h.net("chain", "halt-keeper.0.ok-in")
    (tmp_path / "latch.map").write_text(MAP)
    port = h.serve_modbus(0, str(tmp_path / "latch.map"), step=True)
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    assert not client.write_coil(0, True).isError()
    assert h.gets("chain") is True
    assert not client.write_register(10, 4).isError()
    assert client.read_holding_registers(10, 3).registers == [4, 0, 4000]
    client.close()
    h.stop_modbus()
