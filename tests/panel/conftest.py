"""Fixtures of the panel's tests: the simulated lab and qm5xxx panel processes.

They run inside the network namespace that run_tests.sh makes (lab network
10.77.8.0/24 on a veth pair of its own); every process is started here and
ended by its process id, every wait is bounded.
"""

from __future__ import annotations

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional

import pytest

TOOL = os.environ.get("QM_PANEL_TOOL", "")
SIM = os.environ.get("QM_PANEL_SIM", "")
# The simulator's control port: on loopback (the simulator refuses another
# address without --control-any), port 0, so that it takes a free one and
# tells it on its ready line ("qm5xxx-sim: ready control=ADDRESS:PORT").
CONTROL_ADDRESS = "127.0.0.1"

# One unit of every kind, as the simulator's lab file gives them.
LAB = {
    "control": "%s:0" % CONTROL_ADDRESS,
    "units": [
        {"name": "door contact", "kind": "dio", "address": "10.77.8.10", "mac": "00-20-4A-77-08-0A", "di": 5,
         "firmware": "QM DIO      fw 2.04"},
        {"name": "fan", "kind": "5x60", "address": "10.77.8.11", "mac": "00-20-4A-77-08-0B", "di1": 1, "di2": 0},
        {"name": "bench ADC", "kind": "ai", "address": "10.77.8.12", "mac": "00-20-4A-77-08-0C", "samples": 4,
         "all": "sine:12000:24", "ch1": "const:1000", "ch2": "const:-2500", "ch3": "ramp:0:500",
         "firmware": "QM 5308 AD   fw 1.30"},
        {"name": "bench DAC", "kind": "ao", "address": "10.77.8.13", "mac": "00-20-4A-77-08-0D", "out1": 2048,
         "firmware": "QM 5204 DA   fw 1.12"},
        {"name": "sensor link", "kind": "link", "address": "10.77.8.14", "mac": "00-20-4A-77-08-0E", "input": 42,
         "type": 7, "firmware": "QMSIM LINK 1.2"},
    ],
}
ADDRESS = {u["kind"]: u["address"] for u in LAB["units"]}
# An address of the lab network where no unit listens: connections to it are
# refused at once.
NOBODY = "10.77.8.30"


def wait_for(what: str, predicate: Callable[[], object], limit: float = 10.0, step: float = 0.05):
    """predicate's first true value within `limit` seconds, or a failed test."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail("%s: not within %.1f s" % (what, limit))
        time.sleep(step)


def end_process(process: subprocess.Popen, sig: int, limit: float) -> bool:
    """Sends `sig` and waits `limit` seconds; kills it if it is still there.
    True if it ended by itself."""
    process.send_signal(sig)
    try:
        process.wait(timeout=limit)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
        return False


class Lab:
    """qm5xxx-sim started from LAB, driven through its control port."""

    def __init__(self, work: Path):
        if not SIM:
            pytest.fail("QM_PANEL_SIM is not set: run the tests with tests/panel/run_tests.sh")
        self.lab_file = work / "lab.json"
        self.lab_file.write_text(json.dumps(LAB, indent=1))
        self.log = open(work / "sim.log", "w+")
        self.process = subprocess.Popen([SIM, "--config", str(self.lab_file)], stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("the simulator is ready", lambda: self._ready_port() > 0)
        self.control = (CONTROL_ADDRESS, self._ready_port())

    def _ready_port(self) -> int:
        for line in Path(self.log.name).read_text().split("\n")[:-1]:
            if line.startswith("qm5xxx-sim: ready control="):
                return int(line.rsplit(":", 1)[1])
        return 0

    def command(self, line: str) -> str:
        with socket.create_connection(self.control, timeout=5) as s:
            s.sendall((line + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode().strip()
        assert text.startswith("ok"), "simulator: %s -> %s" % (line, text)
        return text[3:] if text.startswith("ok ") else ""

    def get(self, address: str, key: str) -> str:
        return self.command("get %s %s" % (address, key))

    def connections(self, address: str, port: int = 14001) -> int:
        """How many connections the unit at `address` has seen on `port`."""
        with socket.create_connection(self.control, timeout=5) as s:
            s.sendall(b"records %d\n" % port)
            data = b""
            s.settimeout(5)
            while True:
                lines = data.decode(errors="replace").split("\n")
                if lines and lines[0].startswith("lines "):
                    count = int(lines[0].split()[1])
                    if len(lines) > count + 1:
                        return sum(1 for line in lines[1:count + 1] if line.split(" ")[0] == address)
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError("simulator closed the control connection")
                data += chunk

    def reset(self) -> None:
        """The units' inputs, outputs and settings back to what LAB gives them."""
        defaults = {"dio": {"do": 0}, "5x60": {"do": 0}, "ao": {"out1": 0, "out2": 0, "out3": 0, "out4": 0, "coding": 0},
                    "ai": {"coding": 0}, "link": {}}
        for unit in LAB["units"]:
            options = dict(defaults[unit["kind"]])
            options.update({k: v for k, v in unit.items() if k not in ("name", "kind", "address", "mac", "firmware")})
            self.command("set %s %s" % (unit["address"], " ".join("%s=%s" % kv for kv in options.items())))
        self.command("clear-faults")

    def stop(self) -> None:
        end_process(self.process, signal.SIGTERM, 10)
        self.log.close()


class Reply:
    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "<%d %s>" % (self.status, self.body[:300])


class Panel:
    """A qm5xxx panel process; `request` speaks to it with exactly the headers asked for."""

    def __init__(self, work: Path, args: List[str]):
        if not TOOL:
            pytest.fail("QM_PANEL_TOOL is not set: run the tests with tests/panel/run_tests.sh")
        self.err_path = work / ("panel-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "w+")
        self.process = subprocess.Popen([TOOL, "--json", "panel", *args], stdout=subprocess.PIPE,
                                        stderr=self.err, text=True)
        line = self._first_line()
        start = json.loads(line)
        self.url = start["url"]
        self.listen = start["listen"]
        self.base, self.token = self.url.split("/?token=")
        self.address, port = self.listen.rsplit(":", 1)
        self.port = int(port)
        self.host_header = "%s:%d" % (self.address, self.port)
        self.origin = "http://" + self.host_header

    def _first_line(self) -> str:
        # The URL line comes once the panel listens; bounded by select.
        import select

        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        if not ready:
            self.process.kill()
            pytest.fail("qm5xxx panel printed nothing within 30 s")
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(timeout=10)
            pytest.fail("qm5xxx panel ended at once (status %s): %s" % (self.process.returncode, self.stderr()))
        return line

    def stderr(self) -> str:
        if not self.err.closed:
            self.err.flush()
        return self.err_path.read_text()

    def request(self, method: str, path: str, body=None, *, token: Optional[str] = "bearer",
                host: Optional[str] = None, origin: Optional[str] = "own", content_type: Optional[str] = None,
                headers: Optional[Dict[str, str]] = None, timeout: float = 10) -> Reply:
        """token: "bearer" (the right one as a header), None, or a header value to send as it stands."""
        conn = http.client.HTTPConnection(self.address if self.address != "0.0.0.0" else "127.0.0.1", self.port,
                                          timeout=timeout)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", self.host_header if host is None else host)
        if token == "bearer":
            conn.putheader("Authorization", "Bearer " + self.token)
        elif token is not None:
            conn.putheader("Authorization", token)
        if origin == "own":
            if method not in ("GET", "HEAD"):
                conn.putheader("Origin", self.origin)
        elif origin is not None:
            conn.putheader("Origin", origin)
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            conn.putheader("Content-Type", content_type or "application/json")
        elif content_type:
            conn.putheader("Content-Type", content_type)
        for key, value in (headers or {}).items():
            conn.putheader(key, value)
        if data or method in ("POST", "PUT", "PATCH"):
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data or None)
        response = conn.getresponse()
        reply = Reply(response.status, response.headers, response.read())
        conn.close()
        return reply

    def api(self, method: str, path: str, body=None, expect: int = 200):
        reply = self.request(method, path, body)
        assert reply.status == expect, "%s %s: %r" % (method, path, reply)
        return reply.json()

    def units(self) -> Dict[str, dict]:
        return {u["id"]: u for u in self.api("GET", "/api/units")["units"]}

    def unit(self, unit_id: str) -> dict:
        return self.api("GET", "/api/units/" + unit_id)["unit"]

    def by_host(self, host: str, kind: Optional[str] = None) -> dict:
        for u in self.units().values():
            if u["host"] == host and (kind is None or u["kind"] == kind):
                return u
        raise AssertionError("no card for %s %s" % (kind or "", host))

    def run_job(self, unit_id: str, op: str, args=None, limit: float = 15) -> dict:
        """Queues an operation, waits for its outcome."""
        job = self.api("POST", "/api/units/%s/%s" % (unit_id, op), args if args is not None else {}, expect=202)["job"]
        return self.finish(job["id"], limit)

    def finish(self, job_id: int, limit: float = 15) -> dict:
        return wait_for("job %d" % job_id, lambda: (lambda j: j if j["done"] else None)(
            self.api("GET", "/api/jobs/%d" % job_id)["job"]), limit)

    def stop(self) -> int:
        """Ends the panel (Ctrl-C) and gives its exit status."""
        if self.process.poll() is None and not end_process(self.process, signal.SIGINT, 30):
            pytest.fail("qm5xxx panel did not end within 30 s of SIGINT")
        self.process.stdout.close()
        self.err.close()
        return self.process.returncode


def sanitizer_report(text: str) -> Optional[str]:
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
        if marker in text:
            return text[text.index(marker):][:3000]
    return None


@pytest.fixture(scope="session")
def work() -> Iterator[Path]:
    with tempfile.TemporaryDirectory(prefix="qm5xxx-panel-") as d:
        yield Path(d)


@pytest.fixture(scope="session")
def lab(work) -> Iterator[Lab]:
    sim = Lab(work)
    try:
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def start_panel(work, lab):
    """start_panel(*args) -> Panel; every panel started is ended after the test, which fails if its exit
    status is not 0 or a sanitizer reported something."""
    started: List[Panel] = []

    def start(*args: str) -> Panel:
        panel = Panel(work, [*args] if "--listen" in args else ["--listen", "127.0.0.1:0", *args])
        started.append(panel)
        return panel

    yield start
    for panel in started:
        status = panel.stop()
        report = sanitizer_report(panel.stderr())
        assert report is None, "qm5xxx panel: " + report
        assert status == 0, "qm5xxx panel ended with status %s: %s" % (status, panel.stderr())


@pytest.fixture
def lab_panel(start_panel, lab) -> Panel:
    """A panel on the lab file: one card of every kind, each answering."""
    lab.reset()
    panel = start_panel("--lab", str(lab.lab_file))
    wait_for("every card has a reading", lambda: all(u["health"] == "ok" for u in panel.units().values())
             and len(panel.units()) == len(LAB["units"]))
    return panel
