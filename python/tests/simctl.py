"""The unit simulator for the tests: a qm5xxx-sim process and its control port.

The simulator is started as ``qm5xxx-sim --control 127.0.0.1:0``, waited for
(its "ready" line, within a bound, which tells the port it got) and stopped by its
process id.  It is driven only by the text commands of its control port.
"""

from __future__ import annotations

import os
import random
import select
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

REPO = Path(__file__).resolve().parents[2]

# The tests are run against an installed package (see conftest.py).
TEST_INSTALLED = os.environ.get("QM5XXX_TEST_INSTALLED") == "1"

_rng = random.Random()


def find_simulator() -> str:
    """The qm5xxx-sim program: $QM5XXX_SIM, a build directory of this tree, or the PATH."""
    named = os.environ.get("QM5XXX_SIM")
    if named:
        return named
    for build in ("python", "release", "asan", "g"):
        candidate = REPO / "build" / build / "qm5xxx-sim"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which("qm5xxx-sim")
    if found:
        return found
    raise RuntimeError("qm5xxx-sim not found: set QM5XXX_SIM or build it (scripts/test.d/30-python)")


def find_library() -> Optional[str]:
    """The shared library of a build directory of this tree, if there is one.

    None for an installed package, which finds its own."""
    if TEST_INSTALLED:
        return None
    for build in ("python", "release"):
        candidate = REPO / "build" / build / "libqm5xxx.so"
        if candidate.exists():
            return str(candidate)
    return None


def ready_port(output: bytes) -> int:
    """The control port on the simulator's ready line ("qm5xxx-sim: ready
    control=ADDRESS:PORT") once output has the whole line, else 0."""
    for line in output.split(b"\n")[:-1]:
        if line.startswith(b"qm5xxx-sim: ready control="):
            return int(line.rsplit(b":", 1)[1])
    return 0


def new_address() -> str:
    """A fresh random loopback address for a unit."""
    return "127.%d.%d.%d" % (_rng.randint(16, 250), _rng.randint(0, 255), _rng.randint(1, 254))


class Record(NamedTuple):
    address: str
    port: int
    received: bytes
    notes: str


class SimProcess:
    """A running qm5xxx-sim with its control connection."""

    READY_SECONDS = 10.0
    REPLY_SECONDS = 30.0

    def __init__(self, program: Optional[str] = None) -> None:
        self.program = program or find_simulator()
        self.process: Optional[subprocess.Popen] = None
        self.control: Optional[socket.socket] = None
        self._buffer = b""
        self.port = 0
        if not self._start():
            raise RuntimeError("the simulator did not come up")

    def _start(self) -> bool:
        # Port 0: the simulator binds a free port and tells it on its ready line.
        self.process = subprocess.Popen([self.program, "--control", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert self.process.stdout is not None
        output = b""
        deadline = time.monotonic() + self.READY_SECONDS
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break  # it exited
                output += chunk
                port = ready_port(output)
                if port:
                    self.port = port
                    self.control = socket.create_connection(("127.0.0.1", self.port), timeout=self.REPLY_SECONDS)
                    return True
            elif self.process.poll() is not None:
                break
        self._end_process()
        return False

    def _end_process(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()  # SIGTERM to this process id
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self.process.stdout:
            self.process.stdout.close()
        self.process = None

    def stop(self) -> None:
        if self.control is not None:
            self.control.close()
            self.control = None
        self._end_process()

    # ------------------------------------------------------------ commands
    def _line(self) -> str:
        assert self.control is not None
        while b"\n" not in self._buffer:
            chunk = self.control.recv(65536)  # bounded by the socket's time-out
            if not chunk:
                raise RuntimeError("the simulator closed its control connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode("latin-1")

    def exec(self, line: str) -> str:
        """One command; its reply line, or for a block ("lines N") all N + 1 lines.  The simulator
        closes a control connection that has been quiet for its idle time-out, saying so: then the
        connection is made again and the command sent once more (the simulator had not read it)."""
        assert self.control is not None
        try:
            self.control.sendall(line.encode("latin-1") + b"\n")
            reply = self._line()
        except (ConnectionError, RuntimeError):
            reply = "error closed after"
        if reply.startswith("error closed after"):
            self.control.close()
            self._buffer = b""
            self.control = socket.create_connection(("127.0.0.1", self.port), timeout=self.REPLY_SECONDS)
            self.control.sendall(line.encode("latin-1") + b"\n")
            reply = self._line()
        if reply.startswith("lines "):
            reply += "".join("\n" + self._line() for _ in range(int(reply.split()[1])))
        return reply

    def ok(self, line: str) -> str:
        """A command that must succeed; the text after "ok"."""
        reply = self.exec(line)
        if not reply.startswith("ok"):
            raise RuntimeError(f"simulator: {line!r} -> {reply!r}")
        return reply[3:]

    def add_unit(self, kind: str, address: Optional[str] = None, **options: object) -> str:
        """Adds a unit of the kind (at a fresh loopback address unless given); its address."""
        words = " ".join(f"{key.replace('_', '-')}={value}" for key, value in options.items())
        for _ in range(10):
            where = address or new_address()
            reply = self.exec(f"unit {kind} {where} {words}".rstrip())
            if reply.startswith("ok"):
                return where
            if address or "in use" not in reply:
                raise RuntimeError(f"simulator: cannot add {kind}: {reply}")
        raise RuntimeError("no free address for a unit")

    def get(self, address: str, key: str) -> str:
        return self.ok(f"get {address} {key}")

    def set(self, address: str, **assignments: object) -> None:
        self.ok(f"set {address} " + " ".join(f"{k.replace('_', '-')}={v}" for k, v in assignments.items()))

    def fault(self, address: str, port: int, fault: str) -> None:
        self.ok(f"fault {address} {port} {fault}")

    def idle(self, milliseconds: int = 3000) -> None:
        self.ok(f"idle {milliseconds}")

    def records(self, address: str, port: int = 0) -> List[Record]:
        """What the unit at address received on each connection to port (every port for 0)."""
        self.idle()
        reply = self.exec(f"records {port}" if port else "records")
        out = []
        for line in reply.split("\n")[1:]:
            fields = line.split(" ", 3)
            if len(fields) < 3 or fields[0] != address:
                continue
            data = b"" if fields[2] == "-" else bytes.fromhex(fields[2])
            out.append(Record(fields[0], int(fields[1]), data, fields[3] if len(fields) > 3 else ""))
        return out

    def received(self, address: str, port: int) -> List[bytes]:
        return [r.received for r in self.records(address, port)]


def options_text(options: Dict[str, object]) -> str:
    return " ".join(f"{k}={v}" for k, v in options.items())
