"""qm5xxx gateway's /metrics scraped by Debian's prometheus server, started by the
test with a configuration of its own, and read back through its query API."""

from __future__ import annotations

import json
import subprocess
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import ADDRESS, TOPIC, end_process, free_port, wait_for, wait_port


class Prometheus:
    def __init__(self, work: Path, target: str):
        self.dir = work / "prometheus"
        self.dir.mkdir(exist_ok=True)
        self.port = free_port()
        config = self.dir / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: qm5xxx\n    static_configs:\n      - targets: ['%s']\n" % target)
        self.log = open(self.dir / "prometheus.log", "w")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=%s" % config, "--storage.tsdb.path=%s" % (self.dir / "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--query.lookback-delta=5s"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_port(self.port, "prometheus", 60)
        wait_for("prometheus is ready", self._ready, 60)

    def _ready(self) -> bool:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200
        except OSError:  # refused, or 503 while it starts
            return False

    def query(self, expr: str) -> list:
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.port, urllib.parse.quote(expr))
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.loads(r.read())
        assert body["status"] == "success", body
        return body["data"]["result"]

    def value(self, expr: str):
        """The one sample's value, or None while there is not exactly one."""
        result = self.query(expr)
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def stop(self):
        end_process(self.process)
        self.log.close()


@pytest.fixture
def prometheus_on(work):
    started = []

    def start(target):
        p = Prometheus(work, target)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def test_prometheus_scrapes_the_readings(sim, start_gateway, prometheus_on):
    for kind, options in (("dio", "do=0 di=5"), ("ao", "out1=2048 out2=0 out3=0 out4=0")):
        sim.command("set %s %s" % (ADDRESS[kind], options))
    g = start_gateway("--lab", str(sim.lab_file), "--name", "scraped", "--metrics", "127.0.0.1:0")
    target = g.metrics_url.split("//")[1].split("/")[0]
    # The exposition as the gateway serves it.
    with urllib.request.urlopen(g.metrics_url, timeout=10) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    p = prometheus_on(target)
    # The scrape itself went well (Prometheus parsed every line).
    wait_for("the gateway's scrape is up", lambda: p.value('up{job="qm5xxx"}') == 1.0, 30)
    sel = lambda name, **labels: '%s{lab="scraped",%s}' % (name, ",".join('%s="%s"' % kv for kv in labels.items()))
    wait_for("every unit up", lambda: all(p.value(sel("qm5xxx_up", unit=u)) == 1.0 for u in TOPIC.values()), 30)
    assert p.value(sel("qm5xxx_reading", unit="door-contact", signal="input")) == 5.0
    assert p.value(sel("qm5xxx_reading", unit="fan", signal="input", channel="1")) == 1.0
    assert p.value(sel("qm5xxx_reading", unit="sensor-link", signal="type_code")) == 7.0
    assert p.value(sel("qm5xxx_reading", unit="bench-adc", signal="input", channel="2")) == -2500.0
    assert p.value(sel("qm5xxx_word", unit="bench-adc", signal="input", channel="2")) == 65536 - 2500
    assert p.value(sel("qm5xxx_scaled", unit="bench-adc", channel="2", eng_unit="degC")) == pytest.approx(-1290.0)
    assert p.value(sel("qm5xxx_scaled", unit="bench-dac", channel="1", eng_unit="V")) == pytest.approx(5.12)
    assert p.value('count(%s)' % sel("qm5xxx_scaled", unit="bench-dac")) == 1.0  # only ch1 has a scale
    # The histogram of call times: every read made its calls.
    calls = {r["metric"]["call"] for r in p.query('qm5xxx_call_seconds_count{lab="scraped"}')}
    assert {"Qm_IO_Get_Di", "Qm_IO_Get_Do", "Qm_5x60_Get_Di", "Qm_5308_AD_Get_MultiChannel",
            "Qm_5204_DA_Get_MultiChannel", "Qm_Input"} <= calls, calls
    assert p.value('sum(%s)' % sel("qm5xxx_call_seconds_bucket", call="Qm_IO_Get_Di", le="+Inf")) == \
        p.value(sel("qm5xxx_call_seconds_count", call="Qm_IO_Get_Di"))

    # A unit that goes away: up 0, its failures by status word, no reading.
    sim.command("remove %s" % ADDRESS["dio"])
    try:
        wait_for("the unit is down", lambda: p.value(sel("qm5xxx_up", unit="door-contact")) == 0.0, 30)
        failures = p.query(sel("qm5xxx_failures_total", unit="door-contact"))
        assert failures and all(r["metric"]["status"] for r in failures) and sum(
            float(r["value"][1]) for r in failures) >= 1, failures
        wait_for("its readings are gone", lambda: p.query(sel("qm5xxx_reading", unit="door-contact")) == [], 15)
    finally:
        sim.command("unit dio %s di=5" % ADDRESS["dio"])
