#!/usr/bin/python3
"""The gateway's benchmark: one qm5xxx gateway reading a simulated lab of many
units (250 by default, each every 500 ms) and publishing their states to a
mosquitto broker, with a subscriber that takes every state.  Two phases: every
unit answering, then some units silent (they accept the connection and never
answer).  For each phase: the states per second that reach the subscriber,
the time from a read's end (the state's "time") to the state at the
subscriber (median, p99), the reads per unit per second against the poll
period (a gateway that falls behind reads less often), the gateway's CPU
(user + system over the phase) and memory (VmRSS, VmHWM).

Run inside a network namespace of its own (scripts/bench-gateway makes one):
it refuses to run where any interface but lo and its own veth pair is up.
Exit status: 0 when every unit was published while all answer and states
came through in each phase, 1 otherwise, 2 for a wrong command line, 3 outside a namespace of its own.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import paho.mqtt.client as mqtt

KINDS = ["dio", "dio", "dio", "dio", "ai", "ai", "ao", "ao", "5x60", "link"]  # by unit number modulo 10
PORT = {"dio": 14001, "ai": 14001, "ao": 14001, "5x60": 30704, "link": 30704}


def fail(message: str, status: int = 1):
    print("gateway bench: " + message, file=sys.stderr)
    sys.exit(status)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait(what: str, predicate, limit: float):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("%s: not within %.0f s" % (what, limit))


def end(process: subprocess.Popen):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def proc_cpu_seconds(pid: int) -> float:
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_memory(pid: int) -> dict:
    out = {}
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            out[key] = int(value.split()[0]) / 1024.0
    return out


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


class Subscriber:
    def __init__(self, port: int):
        self.lock = threading.Lock()
        self.got = []  # (arrival, payload)
        self.client = mqtt.Client(client_id="bench-subscriber", clean_session=True)
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: (c.subscribe("qm5xxx/bench/+/state", 0), connected.set())
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not connected.wait(10):
            fail("the subscriber did not connect")

    def on_message(self, client, userdata, message):
        now = time.time()
        if message.retain:
            return  # a state kept from before the subscription
        with self.lock:
            self.got.append((now, message.payload))

    def take(self):
        with self.lock:
            got, self.got = self.got, []
        return got

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def measure(sub: Subscriber, pid: int, seconds: float, answering: set, period_ms: int) -> dict:
    sub.take()
    cpu0, t0 = proc_cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = proc_cpu_seconds(pid), time.monotonic()
    got = sub.take()
    span = t1 - t0
    latency, read_ms, per_unit, failed = [], [], {}, 0
    for arrival, payload in got:
        state = json.loads(payload)
        when = datetime.strptime(state["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()
        latency.append((arrival - when) * 1000.0)
        unit = state["unit"]
        per_unit[unit] = per_unit.get(unit, 0) + 1
        if state["ok"]:
            read_ms.append(state["ms"])
        else:
            failed += 1
    rates = [per_unit.get(u, 0) / span for u in answering]
    return {
        "seconds": round(span, 1),
        "messages": len(got),
        "messages_per_s": len(got) / span,
        "failed_states": failed,
        "latency_median_ms": percentile(latency, 50),
        "latency_p99_ms": percentile(latency, 99),
        "read_median_ms": percentile(read_ms, 50),
        "read_p99_ms": percentile(read_ms, 99),
        "answering": len(answering),
        "answering_published": sum(1 for u in answering if per_unit.get(u, 0) > 0),
        "rate_min": min(rates) if rates else 0.0,
        "rate_median": statistics.median(rates) if rates else 0.0,
        "rate_expected": 1000.0 / period_ms,
        "cpu_percent": 100.0 * (cpu1 - cpu0) / span,
        **proc_memory(pid),
    }


def own_namespace() -> bool:
    links = [line.split(":")[1].strip().split("@")[0]
             for line in subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout.splitlines()]
    return os.environ.get("QM_BENCH_NAMESPACE") == "1" and all(name in ("lo", "qb0", "qb1") for name in links)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--units", type=int, default=250)
    ap.add_argument("--silent", type=int, default=25)
    ap.add_argument("--poll-ms", type=int, default=500)
    ap.add_argument("--threads", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=20, help="each phase's measurement")
    ap.add_argument("--settle", type=float, default=5, help="before each measurement")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    if not 1 <= a.units <= 2000 or not 0 <= a.silent < a.units or a.seconds <= 0:
        fail("--units 1 to 2000, --silent below --units, --seconds above 0", 2)
    if not own_namespace():
        fail("refusing to run outside a network namespace of its own (scripts/bench-gateway makes one)", 3)

    work = Path(tempfile.mkdtemp(prefix="qm5xxx-gateway-bench-"))
    processes = []
    try:
        units = []
        for i in range(a.units):
            kind = KINDS[i % len(KINDS)]
            unit = {"name": "u%03d" % i, "kind": kind, "address": "127.78.%d.%d" % (i // 200, 10 + i % 200),
                    "poll_ms": a.poll_ms}
            if kind == "ai":
                # A conversion of 1 x 4 x 0.4 ms: the unit's own time stays small beside the gateway's.
                unit.update({"samples": 4, "interval": 1, "all": "sine:8000:50"})
            units.append(unit)
        (work / "lab.json").write_text(json.dumps({"control": "127.0.0.1:0", "units": units}))

        port = free_port()
        (work / "mosquitto.conf").write_text(
            "user root\npersistence false\nlistener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n"
            "log_dest none\n" % port)
        broker = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.STDOUT)
        processes.append(broker)

        sim_log = open(work / "sim.log", "w+")
        sim = subprocess.Popen([a.sim, "--config", str(work / "lab.json")], stdout=sim_log, stderr=subprocess.STDOUT)
        processes.append(sim)
        ready = lambda: next((line.split("control=")[1] for line in (work / "sim.log").read_text().splitlines()
                              if line.startswith("qm5xxx-sim: ready control=")), None)
        control = wait("the simulator is ready", ready, 60)

        def sim_command(line):
            host, cport = control.rsplit(":", 1)
            with socket.create_connection((host, int(cport)), timeout=10) as s:
                s.sendall((line + "\n").encode())
                reply = s.recv(4096).decode()
            if not reply.startswith("ok"):
                fail("simulator: %s -> %s" % (line, reply))

        wait("the broker listens", lambda: subprocess.run(
            ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/%d" % port], capture_output=True).returncode == 0, 20)
        sub = Subscriber(port)
        gw_err = open(work / "gateway.err", "w+")
        gw = subprocess.Popen([a.tool, "--json", "gateway", "--lab", str(work / "lab.json"), "--name", "bench",
                               "--mqtt", "mqtt://127.0.0.1:%d" % port, "--threads", str(a.threads)],
                              stdout=subprocess.PIPE, stderr=gw_err, text=True)
        processes.append(gw)
        if not gw.stdout.readline():
            fail("the gateway did not start: " + (work / "gateway.err").read_text())

        names = [u["name"] for u in units]
        results = []
        time.sleep(a.settle)
        results.append(("all answering", measure(sub, gw.pid, a.seconds, set(names), a.poll_ms)))
        if a.silent:
            # Spread over the kinds: every tenth unit from the start, then the rest.
            order = list(range(0, a.units, 10)) + [i for i in range(a.units) if i % 10]
            silent = order[:a.silent]
            for i in silent:
                sim_command("fault %s %d silent count=0" % (units[i]["address"], PORT[units[i]["kind"]]))
            time.sleep(a.settle)
            answering = set(names) - {names[i] for i in silent}
            results.append(("%d silent" % a.silent, measure(sub, gw.pid, a.seconds, answering, a.poll_ms)))
        sub.close()
        end(gw)
    finally:
        for p in reversed(processes):
            end(p)

    machine = "%s, %d cores" % (next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                                       if line.startswith("model name")), "unknown CPU"), os.cpu_count())
    if a.json:
        print(json.dumps({"machine": machine, "units": a.units, "poll_ms": a.poll_ms, "threads": a.threads,
                          "phases": {name: r for name, r in results}}, indent=1))
    else:
        print("%d units, each read every %d ms, %d readers; %s" % (a.units, a.poll_ms, a.threads, machine))
        print()
        print("| Phase | States/s at the subscriber | Read end to subscriber, median / p99 | Reads per answering "
              "unit per s, min / median (period: %.1f) | Read, median / p99 | Gateway CPU | VmRSS / VmHWM |"
              % (1000.0 / a.poll_ms))
        print("|---|---|---|---|---|---|---|")
        for name, r in results:
            print("| %s | %.0f | %.2f / %.2f ms | %.2f / %.2f | %.2f / %.2f ms | %.1f%% | %.1f / %.1f MiB |" % (
                name, r["messages_per_s"], r["latency_median_ms"], r["latency_p99_ms"], r["rate_min"],
                r["rate_median"], r["read_median_ms"], r["read_p99_ms"], r["cpu_percent"], r.get("VmRSS", 0),
                r.get("VmHWM", 0)))
    # Every unit published while all answer; with silent units, something
    # (their failures at least) still comes through.
    ok = results[0][1]["answering_published"] == results[0][1]["answering"] and all(r["messages"] > 0 for _, r in results)
    if not ok:
        for name, r in results:
            if r["answering_published"] != r["answering"]:
                print("gateway bench: %s: %d of %d answering units published nothing" % (
                    name, r["answering"] - r["answering_published"], r["answering"]), file=sys.stderr)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
