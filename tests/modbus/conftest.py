"""halsim as a commissioning bench runs it: commands on a pipe, a Modbus
server in it, and pymodbus (an independent client) talking to that server."""
import os
import re
import subprocess
import threading
import time

import pytest

HALSIM = os.environ.get("HALSIM", "halsim")
HERE = os.path.dirname(os.path.abspath(__file__))


class Halsim:
    def __init__(self, cwd, *args):
        self.proc = subprocess.Popen(
            [HALSIM, "-k", *args, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, bufsize=1, cwd=cwd)
        self.cwd = cwd
        self.errors = []
        self._errors_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_errors, daemon=True)
        self._reader.start()
        self._mark = 0

    def _read_errors(self):
        for line in self.proc.stderr:
            with self._errors_lock:
                self.errors.append(line.rstrip("\n"))

    def log(self):
        with self._errors_lock:
            return list(self.errors)

    def logged(self, text, timeout=10):
        """Whether a line of halsim's log holds text (it comes on its own pipe, so wait)."""
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.log()):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def run(self, *lines):
        """Runs the lines; returns what they printed."""
        self._mark += 1
        mark = f"@@done {self._mark}"
        self.proc.stdin.write("".join(line + "\n" for line in lines) + f"echo {mark}\n")
        self.proc.stdin.flush()
        out = []
        for line in self.proc.stdout:
            if line.rstrip("\n") == mark:
                return "".join(out)
            out.append(line)
        raise AssertionError("halsim ended: " + "".join(out) + "\n".join(self.log()))

    def serve(self, map_file, *words, port=0):
        out = self.run(f"serve modbus {port} {map_file} {' '.join(words)}")
        found = re.search(r"^modbus at 127\.0\.0\.1:(\d+)", out, re.M)
        assert found, out + "\n".join(self.log())
        return int(found.group(1))

    def value(self, name):
        return self.run(f"getp {name}").strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        self._reader.join(timeout=5)
        return self.proc.returncode


# What a sanitizer build of halsim says when it finds a fault.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


@pytest.fixture
def halsim(tmp_path):
    h = Halsim(tmp_path)
    yield h
    h.close()
    reports = [line for line in h.log() if any(r in line for r in SANITIZER_REPORTS)]
    assert not reports, "\n".join(h.log())
