"""The Modbus server against pymodbus: function codes over every type and
word order, exceptions, malformed frames, many clients, restarts, whole
32-bit writes, and the step register against the shell's step."""
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.constants import Endian
from pymodbus.exceptions import ConnectionException
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder

from conftest import HERE, Halsim
from toolchange import MACHINE, TOOLCHANGE_MAP, TOOLCHANGE_SCRIPT, recording, toolchange_by_modbus

TYPES_HAL = os.path.join(HERE, "types.hal")
TYPES_MAP = os.path.join(HERE, "types.map")

# Word order: (pymodbus byteorder, wordorder).
ORDERS = {
    "abcd": (Endian.Big, Endian.Big),
    "cdab": (Endian.Big, Endian.Little),
    "badc": (Endian.Little, Endian.Big),
    "dcba": (Endian.Little, Endian.Little),
}


@pytest.fixture
def bench(halsim):
    halsim.run(f"source {TYPES_HAL}")
    port = halsim.serve(TYPES_MAP, "step")
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    yield halsim, client, port
    client.close()


def registers(kind, order, value):
    b = BinaryPayloadBuilder(byteorder=ORDERS[order][0], wordorder=ORDERS[order][1])
    getattr(b, {"s16": "add_16bit_int", "u16": "add_16bit_uint", "s32": "add_32bit_int",
                "u32": "add_32bit_uint", "float": "add_32bit_float"}[kind])(value)
    return b.to_registers()


def decoded(kind, order, regs):
    d = BinaryPayloadDecoder.fromRegisters(regs, byteorder=ORDERS[order][0], wordorder=ORDERS[order][1])
    return getattr(d, {"s16": "decode_16bit_int", "u16": "decode_16bit_uint", "s32": "decode_32bit_int",
                       "u32": "decode_32bit_uint", "float": "decode_32bit_float"}[kind])()


# name, address, type, order, a value to write, how halsim prints it
HOLDING = [
    ("swingatc.0.CurrentToolNumber", 0, "s16", "abcd", -1234, "-1234"),
    ("swingatc.0.NextPocketNumber", 1, "u16", "abcd", 60000, "60000"),
    ("swingatc.1.CurrentToolNumber", 2, "s32", "abcd", -70000, "-70000"),
    ("swingatc.1.NextPocketNumber", 4, "s32", "cdab", 0x12345678, str(0x12345678)),
    ("swingatc.2.CurrentToolNumber", 6, "s32", "badc", -2, "-2"),
    ("swingatc.2.NextPocketNumber", 8, "s32", "dcba", 2**31 - 1, str(2**31 - 1)),
    ("swingatc.3.CurrentToolNumber", 10, "u32", "abcd", 3000000, "3000000"),
    ("swingatc.3.NextPocketNumber", 12, "u32", "cdab", 65536, "65536"),
    ("swingatc.4.CurrentToolNumber", 14, "u32", "badc", 1, "1"),
    ("swingatc.4.NextPocketNumber", 16, "u32", "dcba", 0x01020304, str(0x01020304)),
    ("quadrange.0.spincmd", 20, "float", "abcd", 1500.25, "1500.25"),
    ("quadrange.0.gain", 22, "float", "cdab", -0.5, "-0.5"),
    ("quadrange.0.minspeed", 24, "float", "badc", 1e-3, "0.0010000000474974513"),
    ("quadrange.0.range1max", 26, "float", "dcba", 3.0e38, "3.0000000054977558e+38"),
]


@pytest.mark.parametrize("name,address,kind,order,value,shown", HOLDING, ids=[f"{h[2]}-{h[3]}" for h in HOLDING])
def test_holding_registers_round_trip_every_type_and_order(bench, name, address, kind, order, value, shown):
    halsim, client, _ = bench
    regs = registers(kind, order, value)
    if len(regs) == 1:
        assert not client.write_register(address, regs[0]).isError()          # 6
    else:
        assert not client.write_registers(address, regs).isError()            # 16
    assert halsim.value(name) == shown
    got = client.read_holding_registers(address, len(regs))                   # 3
    assert got.registers == regs
    assert decoded(kind, order, got.registers) == pytest.approx(value, rel=1e-7)
    # 23: the write lands before the read of the same registers.
    both = client.readwrite_registers(read_address=address, read_count=len(regs), write_address=address,
                                      write_registers=regs)
    assert both.registers == regs


# The docs' example: pi as a float, in the four word orders.
PI_WORDS = {"abcd": [0x4049, 0x0FDB], "cdab": [0x0FDB, 0x4049], "badc": [0x4940, 0xDB0F], "dcba": [0xDB0F, 0x4940]}


def test_docs_float_in_all_four_orders_reads_back_through_pymodbus_decoder(bench):
    halsim, client, _ = bench
    by_order = {h[3]: h for h in HOLDING if h[2] == "float"}
    for order, words in PI_WORDS.items():
        name, address = by_order[order][0], by_order[order][1]
        halsim.run(f"setp {name} 3.14159274", "step")
        regs = client.read_holding_registers(address, 2).registers
        assert regs == words, order
        assert decoded("float", order, regs) == pytest.approx(3.14159274, rel=1e-7), order


def test_bits_and_input_registers(bench):
    halsim, client, _ = bench
    assert not client.write_coil(0, True).isError()                           # 5
    assert not client.write_coils(1, [True, False]).isError()                 # 15
    assert halsim.value("halt-keeper.0.ok-in") == "TRUE"
    assert halsim.value("halt-keeper.0.fault-in0") == "TRUE"
    assert client.read_coils(0, 3).bits[:3] == [True, True, False]            # 1
    halsim.run("setp halt-keeper.0.fault-in0 FALSE", "step")
    assert client.read_coils(0, 3).bits[:3] == [True, False, False]
    shown = [halsim.value(n) == "TRUE" for n in ("halt-keeper.0.ok-out", "halt-keeper.0.watchdog")]
    assert client.read_discrete_inputs(0, 2).bits[:2] == shown                # 2
    halsim.run("setp swingatc.0.MaxPocketNumber 24", "setp swingatc.0.NextPocketNumber 7", "addf swingatc.0 servo",
               "step")
    regs = client.read_input_registers(0, 4).registers                       # 4
    assert decoded("float", "abcd", regs[2:]) == float(halsim.value("swingatc.0.dbOUTPUT"))


def frame(pdu, protocol=0, length=None, tid=7):
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length, 1) + pdu


def exchange(port, data):
    """Sends the bytes; returns the reply's PDU, or None when the server closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        reply = b""
        while True:
            try:
                chunk = s.recv(300)
            except ConnectionResetError:  # closed with bytes of ours unread
                chunk = b""
            if not chunk:
                return None if not reply else reply[7:]
            reply += chunk
            if len(reply) >= 6 and len(reply) >= 6 + struct.unpack(">H", reply[4:6])[0]:
                return reply[7:]


# name, request PDU, the exception code expected
EXCEPTIONS = [
    ("unknown function", bytes([0x2B, 0x0E, 0x01, 0x00]), 1),
    ("function 8 (not served)", bytes([0x08, 0, 0, 0, 0]), 1),
    ("read past the map", struct.pack(">BHH", 3, 26, 4), 2),
    ("read an address never mapped", struct.pack(">BHH", 3, 50, 1), 2),
    ("coil outside the map", struct.pack(">BHH", 1, 3, 1), 2),
    ("write half of a 32-bit value", struct.pack(">BHH", 6, 3, 1), 2),
    ("write the step time registers", struct.pack(">BHH", 6, 101, 1), 2),
    ("write an input register's address", struct.pack(">BHHBHH", 16, 28, 2, 4, 0, 0), 2),
    ("read zero registers", struct.pack(">BHH", 3, 0, 0), 3),
    ("read 126 registers", struct.pack(">BHH", 3, 0, 126), 3),
    ("read 2001 coils", struct.pack(">BHH", 1, 0, 2001), 3),
    ("coil value neither 0x0000 nor 0xFF00", struct.pack(">BHH", 5, 0, 0x1234), 3),
    ("byte count other than the quantity's", struct.pack(">BHHBHH", 16, 2, 1, 4, 0, 0), 3),
    ("u32 beyond the s32 name's range", struct.pack(">BHHBHH", 16, 10, 2, 4, 0x8000, 0), 3),
]


@pytest.mark.parametrize("name,pdu,code", EXCEPTIONS, ids=[e[0] for e in EXCEPTIONS])
def test_exceptions(bench, name, pdu, code):
    _, _, port = bench
    assert exchange(port, frame(pdu)) == bytes([pdu[0] | 0x80, code])


def test_refused_writes_answer_04_with_the_hosts_reason_in_the_log(bench):
    halsim, client, _ = bench
    halsim.run("net tool swingatc.1.CurrentToolNumber")  # linked after the map was read
    reply = client.write_registers(2, [0, 5])
    assert reply.isError() and reply.exception_code == 4
    assert halsim.logged("write 'swingatc.1.CurrentToolNumber' refused: pin 'swingatc.1.CurrentToolNumber' is linked to signal 'tool'")
    # One refused value and the request writes none of the others.
    assert client.write_registers(0, [7, 8, 0, 5]).exception_code == 4
    assert [halsim.value(f"swingatc.0.{n}") for n in ("CurrentToolNumber", "NextPocketNumber")] == ["0", "0"]
    halsim.run("start")
    reply = client.write_register(100, 5)
    halsim.run("stop")
    assert reply.isError() and reply.exception_code == 4
    assert halsim.logged("step 5 refused: step is refused while threads run in real time")


# name, bytes sent: each closes its own connection and no other.
MALFORMED = [
    ("protocol id 1", frame(struct.pack(">BHH", 3, 0, 1), protocol=1)),
    ("length field 0", frame(b"", length=0)),
    ("length field over 254 (a frame over 260 bytes)", frame(struct.pack(">BHH", 3, 0, 1), length=300) + bytes(300)),
    ("read request with a byte too many", frame(struct.pack(">BHHB", 3, 0, 1, 0))),
    ("register write whose data is shorter than its byte count", frame(struct.pack(">BHHBH", 16, 0, 2, 4, 1))),
]


@pytest.mark.parametrize("name,data", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_frame_closes_that_connection_only(bench, name, data):
    halsim, client, port = bench
    assert exchange(port, data) is None
    assert client.read_holding_registers(0, 1).registers is not None
    assert halsim.logged("malformed frame")


def test_serve_refuses_a_bad_map_naming_its_line(halsim, tmp_path):
    halsim.run(f"source {TYPES_HAL}")
    (tmp_path / "bad.map").write_text("halt-keeper.0.ok-in coil 0\nhalt-keeper.0.watchdog coil 1\n")
    halsim.run("serve modbus 0 bad.map")
    assert halsim.logged("bad.map:2: 'halt-keeper.0.watchdog' is an output pin, which a client may not write; "
                         "map it to a discrete input")


def test_command_line_option_serves_once_the_scripts_built_the_machine(tmp_path):
    h = Halsim(tmp_path, "--modbus", "0", TYPES_MAP, TYPES_HAL)
    try:
        out = h.run("echo ready")
        port = int(re.search(r"^modbus at 127\.0\.0\.1:(\d+)", out, re.M).group(1))
        client = ModbusTcpClient("127.0.0.1", port=port)
        assert client.connect()
        assert not client.write_coil(0, True).isError()
        client.close()
        assert h.value("halt-keeper.0.ok-in") == "TRUE"
    finally:
        assert h.close() == 0, h.log()


def test_read_only_refuses_every_write_with_01(halsim):
    halsim.run(f"source {TYPES_HAL}")
    port = halsim.serve(TYPES_MAP, "read-only")
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    assert client.write_coil(0, True).exception_code == 1
    assert client.write_registers(2, [0, 1]).exception_code == 1
    assert client.read_holding_registers(2, 2).registers == [0, 0]
    client.close()


def test_realtime_64_clients_at_once_each_served(halsim):
    halsim.run(f"source {TYPES_HAL}", "start")
    port = halsim.serve(TYPES_MAP)
    clients = [ModbusTcpClient("127.0.0.1", port=port) for _ in range(64)]
    assert all(c.connect() for c in clients)
    barrier = threading.Barrier(64)
    failures = []

    def poll(i, c):
        barrier.wait()
        for n in range(20):
            value = i * 100 + n
            if c.write_registers(2 + 2 * (i % 4), [value >> 16, value & 0xFFFF]).isError():
                failures.append((i, "write"))
            if c.read_coils(0, 3).isError():
                failures.append((i, "read"))

    threads = [threading.Thread(target=poll, args=(i, c)) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    halsim.run("stop")
    assert failures == []


def test_client_is_served_again_after_stop_and_a_new_serve(bench):
    halsim, client, port = bench
    halsim.run("serve modbus stop")
    try:
        assert client.read_coils(0, 1).isError()  # the connection is gone
    except ConnectionException:
        pass
    client.close()
    assert halsim.serve(TYPES_MAP, port=port) == port
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    assert not client.read_coils(0, 1).isError()
    client.close()


def test_realtime_32bit_writes_never_seen_half_applied(halsim):
    halsim.run(f"source {TYPES_HAL}", "start")
    port = halsim.serve(TYPES_MAP)
    writer, reader = ModbusTcpClient("127.0.0.1", port=port), ModbusTcpClient("127.0.0.1", port=port)
    assert writer.connect() and reader.connect()
    # Both halves differ between the two values, in both the s32 and the float.
    ints = [[0x1111, 0x2222], [0x3333, 0x4444]]
    floats = [registers("float", "cdab", 1.5), registers("float", "cdab", -1234.75)]
    seen_ints, seen_floats = set(), set()
    done = threading.Event()

    def read():
        while not done.is_set():
            seen_ints.add(tuple(reader.read_holding_registers(2, 2).registers))
            seen_floats.add(tuple(reader.read_holding_registers(22, 2).registers))

    t = threading.Thread(target=read)
    t.start()
    for n in range(1500):
        writer.write_registers(2, ints[n % 2])
        writer.write_registers(22, floats[n % 2])
    done.set()
    t.join()
    writer.close()
    reader.close()
    halsim.run("stop")
    assert seen_ints <= {(0, 0), *map(tuple, ints)}
    assert seen_floats <= {(0, 0), *map(tuple, floats)}
    assert len(seen_ints) >= 2  # the reader did see writes land


def test_realtime_one_request_lands_in_one_period(halsim):
    halsim.run(f"source {TYPES_HAL}", "start")
    port = halsim.serve(TYPES_MAP)
    writer, reader = ModbusTcpClient("127.0.0.1", port=port), ModbusTcpClient("127.0.0.1", port=port)
    assert writer.connect() and reader.connect()
    # Ten values in registers 0 to 17; a reply holds one period's values.
    sets = [[n] * 18 for n in (1, 2)]
    seen = set()
    done = threading.Event()

    def read():
        while not done.is_set():
            seen.add(tuple(reader.read_holding_registers(0, 18).registers))

    t = threading.Thread(target=read)
    t.start()
    for n in range(1500):
        writer.write_registers(0, sets[n % 2])
    done.set()
    t.join()
    writer.close()
    reader.close()
    halsim.run("stop")
    assert seen <= {(0,) * 18, *map(tuple, sets)}
    assert len(seen) >= 2  # the reader did see writes land


def test_step_register_runs_periods_and_reads_them_with_simulated_time(bench):
    halsim, client, _ = bench
    halsim.run("step 3")
    assert client.read_holding_registers(100, 3).registers == [3, 0, 3000]
    assert not client.write_register(100, 70).isError()
    # 23: step and read the clock in one request.
    both = client.readwrite_registers(read_address=100, read_count=3, write_address=100, write_registers=[1000])
    assert both.registers == [1073, 1073000 >> 16, 1073000 & 0xFFFF]
    assert "1073" in halsim.run("show thread servo")


def test_tool_change_through_the_step_register_records_as_the_script_does(halsim, tmp_path):
    (tmp_path / "tc.map").write_text(TOOLCHANGE_MAP)
    (tmp_path / "tc.hal").write_text(TOOLCHANGE_SCRIPT)
    script = Halsim(tmp_path)
    script.run(f"source {MACHINE}", "record script.vcd swingatc.0.* sim-atc.0.*", "source tc.hal", "record stop")
    assert script.close() == 0, script.log()
    halsim.run(f"source {MACHINE}")
    port = halsim.serve("tc.map", "step")
    halsim.run("record modbus.vcd swingatc.0.* sim-atc.0.*")
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    toolchange_by_modbus(client)
    client.close()
    halsim.run("record stop")
    assert recording(tmp_path / "modbus.vcd") == recording(tmp_path / "script.vcd")
    assert halsim.run("gets tool-changed").strip() == "TRUE"


def test_client_that_stops_reading_is_dropped(bench):
    halsim, client, port = bench
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.settimeout(0.2)
    request = frame(struct.pack(">BHH", 3, 0, 18)) * 100
    deadline = time.monotonic() + 20
    dropped = False
    while not dropped and time.monotonic() < deadline:
        try:
            s.sendall(request)
        except socket.timeout:
            pass
        except OSError:  # reset by the server
            pass
        dropped = halsim.logged("stops reading", timeout=0)
    s.close()
    assert dropped
    assert not client.read_holding_registers(0, 1).isError()


def test_mbpoll_as_the_docs_connect_it(bench):
    """The docs' client: zero-based (-0), abcd (-B)."""
    mbpoll = shutil.which("mbpoll")
    if not mbpoll:
        pytest.skip("mbpoll is not installed (Debian package mbpoll)")
    halsim, _, port = bench
    base = [mbpoll, "-m", "tcp", "-p", str(port), "-0", "-1"]
    subprocess.run(base + ["-t", "4:float", "-B", "-r", "20", "127.0.0.1", "812.5"], check=True, capture_output=True)
    assert halsim.value("quadrange.0.spincmd") == "812.5"
    out = subprocess.run(base + ["-t", "4:int", "-B", "-r", "2", "127.0.0.1"], check=True, capture_output=True,
                         text=True).stdout
    assert "[2]: \t0" in out
