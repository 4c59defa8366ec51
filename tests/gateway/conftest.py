"""Fixtures of the gateway's tests: the simulated lab, Debian's mosquitto broker
and prometheus server, qm5xxx gateway processes and an MQTT client (paho).

They run inside the network namespace that run_tests.sh makes (loopback and a
veth pair of its own); the units, the broker, the gateway and Prometheus all
listen on 127.0.0.1 or 127.77.6.x.  Every process is started here and ended by
its process id, every wait is bounded.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional, Tuple

import paho.mqtt.client as mqtt
import pytest

TOOL = os.environ.get("QM_GATEWAY_TOOL", "")
SIM = os.environ.get("QM_GATEWAY_SIM", "")

# One unit of every kind; the analog units with a scale.
LAB = {
    "control": "127.0.0.1:0",
    "units": [
        {"name": "door contact", "kind": "dio", "address": "127.77.6.10", "di": 5},
        {"name": "fan", "kind": "5x60", "address": "127.77.6.11", "di1": 1, "di2": 0},
        {"name": "bench ADC", "kind": "ai", "address": "127.77.6.12", "samples": 4, "ch1": "const:1000",
         "ch2": "const:-2500", "poll_ms": 300,
         "scale": {"all": {"gain": 0.001, "unit": "V"}, "ch2": {"gain": 0.5, "offset": -40, "unit": "degC"}}},
        {"name": "bench DAC", "kind": "ao", "address": "127.77.6.13", "out1": 2048,
         "scale": {"ch1": {"gain": 0.0025, "unit": "V"}}},
        {"name": "sensor link", "kind": "link", "address": "127.77.6.14", "input": 42, "type": 7},
    ],
}
TOPIC = {"dio": "door-contact", "5x60": "fan", "ai": "bench-adc", "ao": "bench-dac", "link": "sensor-link"}
ADDRESS = {u["kind"]: u["address"] for u in LAB["units"]}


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


def end_process(process: subprocess.Popen, sig: int = signal.SIGTERM, limit: float = 10) -> bool:
    """Sends `sig`, waits `limit` seconds, kills it if it is still there; True if it ended by itself."""
    if process.poll() is not None:
        return True
    process.send_signal(sig)
    try:
        process.wait(timeout=limit)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
        return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, what: str, limit: float = 15) -> None:
    def accepting():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_for(what + " listens on %d" % port, accepting, limit)


def sanitizer_report(text: str) -> Optional[str]:
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
        if marker in text:
            return text[text.index(marker):][:3000]
    return None


class Sim:
    """qm5xxx-sim started from a lab, driven through its control port."""

    def __init__(self, work: Path, lab: dict, name: str = "lab"):
        self.lab = lab
        self.lab_file = work / (name + ".json")
        self.lab_file.write_text(json.dumps(lab, indent=1))
        self.log_path = work / (name + "-sim.log")
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen([SIM, "--config", str(self.lab_file)], stdout=self.log, stderr=subprocess.STDOUT)
        port = wait_for("the simulator is ready", self._ready_port)
        self.control = ("127.0.0.1", port)

    def _ready_port(self) -> int:
        for line in self.log_path.read_text().split("\n")[:-1]:
            if line.startswith("qm5xxx-sim: ready control="):
                return int(line.rsplit(":", 1)[1])
        return 0

    def command(self, line: str) -> str:
        with socket.create_connection(self.control, timeout=5) as s:
            s.sendall((line + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode().strip()
        assert text.startswith("ok"), "simulator: %s -> %s" % (line, text)
        return text[3:] if text.startswith("ok ") else ""

    def get(self, address: str, key: str) -> str:
        return self.command("get %s %s" % (address, key))

    def received(self, address: str, port: int = 14001) -> List[bytes]:
        """What the unit at `address` received on `port`, one entry per connection."""
        with socket.create_connection(self.control, timeout=5) as s:
            s.sendall(b"records %d\n" % port)
            data = b""
            s.settimeout(5)
            while True:
                lines = data.decode(errors="replace").split("\n")
                if lines and lines[0].startswith("lines "):
                    count = int(lines[0].split()[1])
                    if len(lines) > count + 1:
                        rows = [line.split(" ") for line in lines[1:count + 1]]
                        return [b"" if r[2] == "-" else bytes.fromhex(r[2]) for r in rows if r[0] == address]
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError("simulator closed the control connection")
                data += chunk

    def stop(self) -> None:
        end_process(self.process)
        self.log.close()


class Broker:
    """Debian's mosquitto with a configuration of the test's own, on a port of its own."""

    def __init__(self, work: Path, name: str = "broker", tls: Optional[Tuple[Path, Path, Path]] = None,
                 password_file: Optional[Path] = None, port: Optional[int] = None):
        self.dir = work / name
        self.dir.mkdir(exist_ok=True)
        self.port = port or free_port()
        lines = ["user root", "persistence true", "persistence_location %s/" % self.dir, "autosave_interval 1",
                 "log_dest stderr", "log_type error", "log_type warning", "log_type notice",
                 "per_listener_settings false", "listener %d 127.0.0.1" % self.port]
        if tls:
            ca, cert, key = tls
            lines += ["cafile %s" % ca, "certfile %s" % cert, "keyfile %s" % key]
        if password_file:
            lines += ["allow_anonymous false", "password_file %s" % password_file]
        else:
            lines += ["allow_anonymous true"]
        self.config = self.dir / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")
        self.log_path = self.dir / "mosquitto.log"
        self.process: Optional[subprocess.Popen] = None
        self.start()

    def start(self) -> None:
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.config)], stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port, "mosquitto")

    def stop(self, sig: int = signal.SIGTERM) -> None:
        if self.process:
            end_process(self.process, sig)
            self.process = None
            self.log.close()

    @property
    def url(self) -> str:
        return "mqtt://127.0.0.1:%d" % self.port


class Gateway:
    """A qm5xxx gateway process."""

    def __init__(self, work: Path, args: List[str], expect_start: bool = True):
        if not TOOL:
            pytest.fail("QM_GATEWAY_TOOL is not set: run the tests with tests/gateway/run_tests.sh")
        self.err_path = work / ("gateway-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "w+")
        self.process = subprocess.Popen([TOOL, "--json", "gateway", *args], stdout=subprocess.PIPE, stderr=self.err,
                                        text=True)
        self.start: Dict = {}
        if expect_start:
            import select
            ready, _, _ = select.select([self.process.stdout], [], [], 30)
            line = self.process.stdout.readline() if ready else ""
            if not line:
                self.process.kill()
                self.process.wait(timeout=10)
                pytest.fail("qm5xxx gateway did not start: %s" % self.stderr())
            self.start = json.loads(line)

    @property
    def metrics_url(self) -> str:
        return self.start["metrics"]

    def stderr(self) -> str:
        if not self.err.closed:
            self.err.flush()
        return self.err_path.read_text()

    def stop(self, sig: int = signal.SIGTERM) -> Optional[int]:
        if self.process.poll() is None and not end_process(self.process, sig, 30):
            pytest.fail("qm5xxx gateway did not end within 30 s")
        self.process.stdout.close()
        self.err.close()
        return self.process.returncode


class Client:
    """An MQTT client (paho) that keeps every message it gets."""

    def __init__(self, port: int, client_id: str = "", clean: bool = True, tls_ca: Optional[Path] = None,
                 user: Optional[Tuple[str, str]] = None, subscribe: str = "qm5xxx/#"):
        self.lock = threading.Lock()
        self.messages: List[Tuple[str, bytes, bool, float]] = []
        self.client = mqtt.Client(client_id=client_id, clean_session=clean)
        if tls_ca:
            self.client.tls_set(ca_certs=str(tls_ca))
        if user:
            self.client.username_pw_set(*user)
        self.connected = threading.Event()
        self.pattern = subscribe

        def on_connect(client, userdata, flags, rc):
            if rc == 0:
                client.subscribe(self.pattern, 1)
                self.connected.set()

        def on_message(client, userdata, message):
            with self.lock:
                self.messages.append((message.topic, message.payload, bool(message.retain), time.time()))

        self.client.on_connect = on_connect
        self.client.on_message = on_message
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        if not self.connected.wait(10):
            pytest.fail("the test's MQTT client did not connect to 127.0.0.1:%d" % port)

    def publish(self, topic: str, payload, qos: int = 1) -> None:
        info = self.client.publish(topic, payload if isinstance(payload, (str, bytes)) else json.dumps(payload), qos)
        info.wait_for_publish(timeout=10)

    def on(self, topic: str) -> List[bytes]:
        with self.lock:
            return [m[1] for m in self.messages if m[0] == topic]

    def last(self, topic: str) -> Optional[bytes]:
        got = self.on(topic)
        return got[-1] if got else None

    def last_json(self, topic: str) -> Optional[dict]:
        got = self.last(topic)
        return json.loads(got) if got is not None else None

    def wait_json(self, topic: str, predicate: Callable[[dict], bool] = lambda j: True, limit: float = 15) -> dict:
        def found():
            for payload in reversed(self.on(topic)):
                j = json.loads(payload)
                if predicate(j):
                    return j
            return None
        return wait_for("a message on %s" % topic, found, limit)

    def wait_text(self, topic: str, text: str, limit: float = 15) -> None:
        wait_for("%r on %s" % (text, topic), lambda: self.last(topic) == text.encode(), limit)

    def command(self, lab: str, unit: str, payload, limit: float = 15) -> dict:
        """Sends a command with a fresh id and waits for its result."""
        body = dict(payload) if isinstance(payload, dict) else payload
        ident = "t%d" % time.monotonic_ns()
        if isinstance(body, dict):
            body.setdefault("id", ident)
            ident = body["id"]
        self.publish("qm5xxx/%s/%s/set" % (lab, unit), body, qos=2)
        return self.wait_json("qm5xxx/%s/%s/result" % (lab, unit), lambda j: j.get("id") == ident, limit)

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture(scope="session")
def work() -> Iterator[Path]:
    with tempfile.TemporaryDirectory(prefix="qm5xxx-gateway-") as d:
        yield Path(d)


@pytest.fixture(scope="session")
def sim(work) -> Iterator[Sim]:
    s = Sim(work, LAB)
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def broker(work) -> Iterator[Broker]:
    b = Broker(work, "broker-%d" % time.monotonic_ns())
    try:
        yield b
    finally:
        b.stop()


@pytest.fixture
def start_gateway(work):
    """start_gateway(*args) -> Gateway; each is ended after the test, which fails on a sanitizer report or an
    exit status other than 0 (a gateway the test killed on purpose is left out)."""
    started: List[Gateway] = []

    def start(*args: str, expect_start: bool = True) -> Gateway:
        g = Gateway(work, [*args], expect_start)
        started.append(g)
        return g

    yield start
    for g in started:
        killed = g.process.poll() is not None and g.process.returncode < 0
        status = g.stop()
        report = sanitizer_report(g.stderr())
        assert report is None, "qm5xxx gateway: " + report
        assert killed or status == 0, "qm5xxx gateway ended with status %s: %s" % (status, g.stderr())


@pytest.fixture
def clients() -> Iterator[Callable[..., Client]]:
    made: List[Client] = []

    def make(*args, **kwargs) -> Client:
        c = Client(*args, **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()
