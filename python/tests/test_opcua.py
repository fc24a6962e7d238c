"""h.serve_opcua: the same server as halsim's serve opcua, from Python."""
import re
import socket


def test_serve_opcua_returns_the_endpoint_and_stops(host, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    h = host
    h.load("halt_keeper")
    h.newthread("servo", 1_000_000)
    h.addf("halt-keeper.0", "servo")
    url = h.serve_opcua(0, ["halt-keeper.*"])
    port = int(re.fullmatch(r"opc\.tcp://127\.0\.0\.1:(\d+)/?", url).group(1))
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    h.stop_opcua()
