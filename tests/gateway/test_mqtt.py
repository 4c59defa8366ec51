"""qm5xxx gateway against Debian's mosquitto broker and the simulated lab: what
every unit publishes, commands and their results, availability and the will,
two labs in one broker, a broker that goes away, TLS with a password, and the
gateway's command line."""

from __future__ import annotations

import json
import signal
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import ADDRESS, LAB, TOOL, TOPIC, Broker, Sim, wait_for


def lab_topics(client, lab, unit):
    return {leaf: "qm5xxx/%s/%s/%s" % (lab, unit, leaf) for leaf in ("state", "availability", "set", "result")}


def reset(sim: Sim):
    for kind, options in (("dio", "do=0 di=5"), ("5x60", "do=0 di1=1 di2=0"), ("ao", "out1=2048 out2=0 out3=0 out4=0")):
        sim.command("set %s %s" % (ADDRESS[kind], options))
    sim.command("clear-faults")


@pytest.fixture
def lab_gateway(sim, broker, start_gateway, clients):
    """A gateway on the lab (lab name "bench"), a client subscribed to everything, and every unit online."""
    reset(sim)
    g = start_gateway("--lab", str(sim.lab_file), "--name", "bench", "--mqtt", broker.url)
    c = clients(broker.port)
    for unit in TOPIC.values():
        c.wait_text("qm5xxx/bench/%s/availability" % unit, "online")
    return g, c


def test_every_unit_publishes_its_state_and_availability(lab_gateway, broker, clients):
    g, c = lab_gateway
    assert g.start["lab"] == "bench" and sorted(g.start["topics"]) == sorted(TOPIC.values())
    c.wait_text("qm5xxx/bench/status", "online")
    expected = {
        "dio": {"input": 5, "output": 0},
        "5x60": {"inputs": {"1": 1, "2": 0}, "output": 0},
        "link": {"input": 42, "type_code": 7},
    }
    for kind, unit in TOPIC.items():
        state = c.wait_json("qm5xxx/bench/%s/state" % unit)
        assert state["ok"] is True and state["code"] == 0 and state["kind"] == kind, state
        assert state["unit"] == unit and state["host"] == ADDRESS[kind]
        assert state["name"] == next(u["name"] for u in LAB["units"] if u["kind"] == kind)
        # The read's end in UTC, to the microsecond, and its duration.
        when = datetime.strptime(state["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        assert abs(time.time() - when.timestamp()) < 60 and state["ms"] > 0
        if kind in expected:
            assert state["values"] == expected[kind], (kind, state)
    adc = c.last_json("qm5xxx/bench/bench-adc/state")["values"]
    assert adc["coding"] == "twos-complement"
    ch = {x["channel"]: x for x in adc["channels"]}
    # Sample count 4: the totals divided by it give the signal back.
    assert ch[1] == {"channel": 1, "word": 1000, "value": 1000, "scaled": 1.0, "unit": "V"}
    assert ch[2]["word"] == 65536 - 2500 and ch[2]["value"] == -2500
    assert ch[2]["scaled"] == pytest.approx(-1290.0) and ch[2]["unit"] == "degC"
    assert ch[3]["scaled"] == 0.0 and ch[3]["unit"] == "V"  # "all" covers the channels without their own
    dac = {x["channel"]: x for x in c.last_json("qm5xxx/bench/bench-dac/state")["values"]["channels"]}
    assert dac[1] == {"channel": 1, "word": 2048, "value": 2048, "scaled": pytest.approx(5.12), "unit": "V"}
    assert "scaled" not in dac[2]

    # The poll periods: 500 ms by default, 300 ms for the unit that asks for it.
    before = {u: len(c.on("qm5xxx/bench/%s/state" % u)) for u in ("door-contact", "bench-adc")}
    time.sleep(3.0)
    rate = {u: (len(c.on("qm5xxx/bench/%s/state" % u)) - before[u]) / 3.0 for u in before}
    assert 1.0 <= rate["door-contact"] <= 2.5 and 2.0 <= rate["bench-adc"] <= 3.6, rate

    # State, availability and status are retained: a newcomer gets them at once.
    late = clients(broker.port)
    for unit in TOPIC.values():
        late.wait_text("qm5xxx/bench/%s/availability" % unit, "online", 5)
        assert late.wait_json("qm5xxx/bench/%s/state" % unit, limit=5)["ok"] is True
    late.wait_text("qm5xxx/bench/status", "online", 5)


def test_commands_are_carried_out_and_answered(lab_gateway, sim):
    g, c = lab_gateway
    # Each command: the unit's own state afterwards, and what it read back.
    r = c.command("bench", "door-contact", {"output": "on"})
    assert r["ok"] is True and r["code"] == 0 and r["command"] == {"output": 1} and r["readback"] == {"output": 1}, r
    assert sim.get(ADDRESS["dio"], "do") == "1"
    c.wait_json("qm5xxx/bench/door-contact/state", lambda s: s["ok"] and s["values"]["output"] == 1)
    assert c.command("bench", "door-contact", {"output": 0})["readback"] == {"output": 0}
    assert sim.get(ADDRESS["dio"], "do") == "0"

    r = c.command("bench", "fan", {"output": True})
    assert r["ok"] and r["readback"] == {"output": 1} and sim.get(ADDRESS["5x60"], "do") == "1"

    r = c.command("bench", "bench-dac", {"channel": 2, "value": -1})
    assert r["ok"] and r["readback"]["words"][1] == 4095 and sim.get(ADDRESS["ao"], "out2") == "4095", r
    r = c.command("bench", "bench-dac", {"values": [100, 200]})
    assert r["ok"] and r["readback"]["words"] == [100, 200, 0, 0], r
    assert [sim.get(ADDRESS["ao"], "out%d" % k) for k in (1, 2, 3, 4)] == ["100", "200", "0", "0"]

    r = c.command("bench", "sensor-link", {"pattern": 0x55})
    assert r["ok"] and r["command"] == {"pattern": 85} and sim.get(ADDRESS["link"], "last-output") == "85", r

    # A numeric id is echoed as it is.
    assert c.command("bench", "door-contact", {"output": "off", "id": 7})["id"] == 7


BAD_COMMANDS = [
    # unit, payload, words the message must hold
    ("door-contact", "not json", "not a JSON object"),
    ("door-contact", [1, 2], "not a JSON object"),
    ("door-contact", {}, "'output' is missing"),
    ("door-contact", {"output": 2}, "not a state"),
    ("door-contact", {"output": "maybe"}, "not a state"),
    ("door-contact", {"output": 1, "colour": "red"}, "'colour' is not known"),
    ("fan", {"output": -1}, "not a state"),
    ("bench-dac", {"channel": 5, "value": 0}, "channel: 5 is out of range: give 1 to 4"),
    ("bench-dac", {"channel": 1, "value": 4096}, "value: 4096 is out of range: give -2048 to 4095"),
    ("bench-dac", {"channel": 1, "value": -2049}, "value: -2049 is out of range"),
    ("bench-dac", {"channel": 1, "value": 1.5}, "expected a whole number"),
    ("bench-dac", {"channel": 1}, "'value' is missing"),
    ("bench-dac", {"values": []}, "one to four values"),
    ("bench-dac", {"values": [1, 2, 3, 4, 5]}, "one to four values"),
    ("bench-dac", {"values": [0, 5000]}, "values: 5000 is out of range"),
    ("bench-dac", {"values": [0], "channel": 1}, "'channel' is not known"),
    ("sensor-link", {"pattern": 128}, "pattern: 128 is out of range: give 0 to 127"),
    ("sensor-link", {"pattern": 18446744073709551615}, "out of range"),
    ("bench-adc", {"output": 1}, "takes no commands"),
    ("door-contact", {"output": 1, "id": "x" * 65}, "id: expected a text of at most 64"),
]


def test_wrong_commands_are_answered_and_send_nothing(lab_gateway, sim):
    g, c = lab_gateway
    sent_before = {k: len(sim.received(ADDRESS[k])) for k in ("dio", "ao")}
    for n, (unit, payload, words) in enumerate(BAD_COMMANDS):
        marker = "bad-%d" % n
        if isinstance(payload, dict) and "id" not in payload:
            payload = dict(payload, id=marker)
        body = payload if isinstance(payload, str) else json.dumps(payload)
        c.publish("qm5xxx/bench/%s/set" % unit, body, qos=2)
        expect_id = payload.get("id") if isinstance(payload, dict) and len(str(payload.get("id"))) <= 64 else None
        r = c.wait_json("qm5xxx/bench/%s/result" % unit,
                        lambda j: j.get("id") == expect_id and words in j.get("message", ""), 10)
        assert r["ok"] is False and r["code"] == -1005 and r["status"] == "usage", (payload, r)
    # A command for a unit the lab does not have.
    c.publish("qm5xxx/bench/no-such-unit/set", json.dumps({"output": 1, "id": "lost"}), qos=2)
    r = c.wait_json("qm5xxx/bench/no-such-unit/result", lambda j: j["id"] == "lost")
    assert r["ok"] is False and r["status"] == "no-unit" and "no-such-unit" in r["message"]
    # Only the reads reached the units: no set command went out.
    for kind in ("dio", "ao"):
        new = sim.received(ADDRESS[kind])[sent_before[kind]:]
        assert all(cmd in (b"i\r", b"o\r", b"d\r") for cmd in new), (kind, new)


def test_a_command_delivered_twice_is_carried_out_once(lab_gateway, sim):
    g, c = lab_gateway
    before = len(sim.received(ADDRESS["dio"]))
    r = c.command("bench", "door-contact", {"output": "on", "id": "once"})
    assert r["ok"]
    # The same id again, as a broker resending after a reconnect would: the
    # same answer, and no second o01.
    c.publish("qm5xxx/bench/door-contact/set", json.dumps({"output": "on", "id": "once"}), qos=1)
    wait_for("the second answer", lambda: len([m for m in c.on("qm5xxx/bench/door-contact/result")
                                               if json.loads(m)["id"] == "once"]) == 2)
    answers = [json.loads(m) for m in c.on("qm5xxx/bench/door-contact/result") if json.loads(m)["id"] == "once"]
    assert answers[0] == answers[1]
    time.sleep(0.5)
    sets = [cmd for cmd in sim.received(ADDRESS["dio"])[before:] if cmd == b"o01\r"]
    assert len(sets) == 1, sim.received(ADDRESS["dio"])[before:]


def test_a_unit_removed_goes_offline_and_comes_back(lab_gateway, sim):
    g, c = lab_gateway
    address = ADDRESS["dio"]
    topics = lab_topics(c, "bench", "door-contact")
    sim.command("remove %s" % address)
    try:
        c.wait_text(topics["availability"], "offline")
        state = c.wait_json(topics["state"], lambda s: not s["ok"])
        assert state["code"] < 0 and state["status"] and state["meaning"] and state["call"] == "Qm_IO_Get_Di"
        assert "values" not in state
        # A command meanwhile is tried and answered as failed.
        r = c.command("bench", "door-contact", {"output": "on"})
        assert r["ok"] is False and r["code"] < 0 and r["call"] == "Qm_IO_Set_Do", r
        # The others go on.
        n = len(c.on("qm5xxx/bench/fan/state"))
        wait_for("the fan goes on being read", lambda: len(c.on("qm5xxx/bench/fan/state")) >= n + 3)
    finally:
        sim.command("unit dio %s di=5" % address)
    # Tried again after 5 s (then 10 s): back within the second try.
    c.wait_text(topics["availability"], "online", 20)
    assert c.last_json(topics["state"])["values"]["input"] == 5


def test_the_will_says_offline_when_the_gateway_is_killed(sim, broker, start_gateway, clients):
    reset(sim)
    g = start_gateway("--lab", str(sim.lab_file), "--name", "willing", "--mqtt", broker.url)
    c = clients(broker.port)
    c.wait_text("qm5xxx/willing/status", "online")
    c.wait_text("qm5xxx/willing/door-contact/availability", "online")
    g.process.send_signal(signal.SIGKILL)
    g.process.wait(timeout=10)
    c.wait_text("qm5xxx/willing/status", "offline")
    # Retained: a client that comes later learns it too.
    late = clients(broker.port, subscribe="qm5xxx/willing/status")
    late.wait_text("qm5xxx/willing/status", "offline", 5)


def test_a_stopped_gateway_says_offline_for_every_unit(sim, broker, start_gateway, clients):
    reset(sim)
    g = start_gateway("--lab", str(sim.lab_file), "--name", "stopping", "--mqtt", broker.url)
    c = clients(broker.port)
    for unit in TOPIC.values():
        c.wait_text("qm5xxx/stopping/%s/availability" % unit, "online")
    # A command that waits for a slow unit when the stop comes is carried
    # out; one queued behind it is answered as not carried out.
    sim.command("fault %s 14001 delay delay=1500 count=1" % ADDRESS["dio"])
    time.sleep(0.6)  # the delayed read is under way
    c.publish("qm5xxx/stopping/door-contact/set", json.dumps({"output": 1, "id": "last"}), qos=2)
    time.sleep(0.2)
    assert g.stop() == 0
    for unit in TOPIC.values():
        c.wait_text("qm5xxx/stopping/%s/availability" % unit, "offline", 5)
    c.wait_text("qm5xxx/stopping/status", "offline", 5)
    r = c.wait_json("qm5xxx/stopping/door-contact/result", lambda j: j["id"] == "last", 5)
    if r["ok"]:
        assert sim.get(ADDRESS["dio"], "do") == "1"
    else:
        assert r["status"] == "stopped" and sim.get(ADDRESS["dio"], "do") == "0", r


def test_two_labs_publish_into_one_broker(broker, start_gateway, clients, work):
    labs = {}
    for name, base in (("north", "127.77.6.40"), ("south", "127.77.6.50")):
        prefix = base.rsplit(".", 1)[0]
        last = int(base.rsplit(".", 1)[1])
        lab = {"control": "127.0.0.1:0", "units": [
            {"name": "door", "kind": "dio", "address": "%s.%d" % (prefix, last), "di": 1 if name == "north" else 0},
            {"name": "dac", "kind": "ao", "address": "%s.%d" % (prefix, last + 1)}]}
        labs[name] = Sim(work, lab, name)
    try:
        for name, s in labs.items():
            start_gateway("--lab", str(s.lab_file), "--mqtt", broker.url)  # the lab's name from its file
        c = clients(broker.port)
        for name in labs:
            c.wait_text("qm5xxx/%s/status" % name, "online")
            for unit in ("door", "dac"):
                c.wait_text("qm5xxx/%s/%s/availability" % (name, unit), "online")
        assert c.last_json("qm5xxx/north/door/state")["values"]["input"] == 1
        assert c.last_json("qm5xxx/south/door/state")["values"]["input"] == 0
        # A command reaches the lab it names, and only that one.
        assert c.command("south", "door", {"output": "on"})["ok"]
        assert labs["south"].get("127.77.6.50", "do") == "1" and labs["north"].get("127.77.6.40", "do") == "0"
    finally:
        for s in labs.values():
            s.stop()


def test_a_lost_broker_loses_no_command(sim, work, start_gateway, clients):
    reset(sim)
    b = Broker(work, "lost-broker")
    try:
        g = start_gateway("--lab", str(sim.lab_file), "--name", "lossy", "--mqtt", b.url)
        # A client with a session of its own, so that what comes while the
        # broker is down reaches it afterwards.
        c = clients(b.port, client_id="watcher", clean=False)
        c.wait_text("qm5xxx/lossy/door-contact/availability", "online")
        # The command reaches a unit that answers slowly; the broker goes
        # away before its result is there.
        sim.command("fault %s 14001 delay delay=2000 count=2" % ADDRESS["dio"])
        time.sleep(0.6)
        before = len(sim.received(ADDRESS["dio"]))
        c.publish("qm5xxx/lossy/door-contact/set", json.dumps({"output": "on", "id": "through"}), qos=2)
        time.sleep(0.3)
        b.stop()
        wait_for("the output is set", lambda: sim.get(ADDRESS["dio"], "do") == "1", 15)
        time.sleep(1.0)  # the result is published while no broker is there
        b.start()
        r = c.wait_json("qm5xxx/lossy/door-contact/result", lambda j: j["id"] == "through", 45)
        assert r["ok"] is True and r["readback"] == {"output": 1}
        c.wait_text("qm5xxx/lossy/status", "online", 45)
        # Commands sent while the gateway is not connected are carried out
        # once it is back.
        g.stop()
        c.publish("qm5xxx/lossy/door-contact/set", json.dumps({"output": "off", "id": "queued"}), qos=2)
        g2 = start_gateway("--lab", str(sim.lab_file), "--name", "lossy", "--mqtt", b.url)
        r = c.wait_json("qm5xxx/lossy/door-contact/result", lambda j: j["id"] == "queued", 30)
        assert r["ok"] is True and sim.get(ADDRESS["dio"], "do") == "0"
        time.sleep(0.5)
        sets = [x for x in sim.received(ADDRESS["dio"])[before:] if x.startswith(b"o0")]
        assert sets == [b"o01\r", b"o00\r"], sets
        assert len([m for m in c.on("qm5xxx/lossy/door-contact/result") if json.loads(m)["id"] == "through"]) == 1
        g2.stop()
    finally:
        b.stop()


def make_tls(work: Path):
    """A CA and a certificate for 127.0.0.1 signed by it (openssl)."""
    d = work / "tls"
    d.mkdir(exist_ok=True)
    run = lambda *args: subprocess.run(args, cwd=d, check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qm5xxx test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    # Another CA, which did not sign the broker's certificate.
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=someone else",
        "-keyout", "other.key", "-out", "other.pem")
    return d / "ca.pem", d / "server.pem", d / "server.key", d / "other.pem"


def test_tls_and_a_password_from_a_file(sim, work, start_gateway, clients):
    reset(sim)
    ca, cert, key, other = make_tls(work)
    passwords = work / "passwords"
    passwords.write_text("")
    subprocess.run(["mosquitto_passwd", "-b", str(passwords), "gw", "s3cret pass"], check=True, timeout=30)
    subprocess.run(["mosquitto_passwd", "-b", str(passwords), "reader", "r"], check=True, timeout=30)
    b = Broker(work, "tls-broker", tls=(ca, cert, key), password_file=passwords)
    try:
        creds = work / "gw-credentials"
        creds.write_text("gw\ns3cret pass\n")
        url = "mqtts://127.0.0.1:%d" % b.port
        g = start_gateway("--lab", str(sim.lab_file), "--name", "secure", "--mqtt", url, "--mqtt-ca", str(ca),
                          "--mqtt-credentials", str(creds))
        c = clients(b.port, tls_ca=ca, user=("reader", "r"))
        c.wait_text("qm5xxx/secure/door-contact/availability", "online")
        assert "s3cret" not in " ".join(g.process.args)
        g.stop()

        # A wrong password, and a CA that did not sign the broker's
        # certificate: the gateway says so and publishes nothing.
        wrong = work / "wrong-credentials"
        wrong.write_text("gw\nnot it\n")
        for name, extra in (("badpass", ["--mqtt-ca", str(ca), "--mqtt-credentials", str(wrong)]),
                            ("badca", ["--mqtt-ca", str(other), "--mqtt-credentials", str(creds)])):
            bad = start_gateway("--lab", str(sim.lab_file), "--name", name, "--mqtt", url, *extra)
            time.sleep(2.5)
            assert bad.process.poll() is None  # it keeps trying
            assert c.on("qm5xxx/%s/status" % name) == []
            bad.stop()
            assert ("refused" if name == "badpass" else "certificate verify failed") in bad.stderr(), bad.stderr()
    finally:
        b.stop()


COMMAND_LINES = [
    # extra arguments, words of the message
    ([], "no units"),
    (["--unit", "dio@127.77.6.10"], "nowhere to publish"),
    (["--unit", "dio@127.77.6.10", "--mqtt", "http://127.0.0.1"], "is not a broker address"),
    (["--unit", "dio@127.77.6.10", "--mqtt", "mqtt://127.0.0.1:0"], "the port must be 1 to 65535"),
    (["--unit", "dio@127.77.6.10", "--mqtt", "mqtt://"], "names no host"),
    (["--unit", "dio@127.77.6.10", "--metrics", "127.0.0.1"], "is not ADDRESS:PORT"),
    (["--unit", "dio@127.77.6.10,colour=red", "--metrics", "127.0.0.1:0"], "'colour' in"),
    (["--unit", "dio@127.77.6.10,poll_ms=10", "--metrics", "127.0.0.1:0"], "poll_ms=10"),
    (["--unit", "dio@127.77.6.10", "--unit", "dio@127.77.6.10", "--metrics", "127.0.0.1:0"], "given twice"),
    (["--unit", "lamp@127.77.6.10", "--metrics", "127.0.0.1:0"], "not a unit kind"),
    (["--unit", "dio@127.77.6.10", "--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-ca", "/etc/hostname"], "give mqtts://"),
]


@pytest.mark.parametrize("args,words", COMMAND_LINES)
def test_wrong_command_lines(args, words):
    done = subprocess.run([TOOL, "gateway", *args], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and words in done.stderr, (done.returncode, done.stderr)


BAD_LABS = [
    ({"kind": "dio", "address": "127.77.6.10", "scale": {"all": {"gain": 1}}}, "only the analog units"),
    ({"kind": "ai", "address": "127.77.6.10", "scale": {"ch9": {"gain": 1}}}, "'ch9' is not a channel"),
    ({"kind": "ao", "address": "127.77.6.10", "scale": {"ch5": {"gain": 1}}}, "'ch5' is not a channel"),
    ({"kind": "ai", "address": "127.77.6.10", "scale": {"ch1": {"offset": 1}}}, "'gain' is missing"),
    ({"kind": "ai", "address": "127.77.6.10", "scale": {"ch1": {"gain": "2"}}}, "finite number"),
    ({"kind": "ai", "address": "127.77.6.10", "scale": {"ch1": {"gain": 1, "unit": "V\""}}}, "'unit' must be"),
    ({"kind": "ai", "address": "127.77.6.10", "scale": {"ch1": {"gain": 1, "span": 2}}}, "'span' is not known"),
    ({"kind": "dio", "address": "127.77.6.10", "poll_ms": 20}, "field 'poll_ms'"),
    ({"kind": "dio", "address": "127.77.6.10", "poll_ms": 1.5}, "field 'poll_ms'"),
]


@pytest.mark.parametrize("unit,words", BAD_LABS)
def test_wrong_lab_files_name_the_unit_and_field(unit, words, work, tmp_path):
    lab = tmp_path / "bad.json"
    lab.write_text(json.dumps({"units": [unit]}))
    done = subprocess.run([TOOL, "gateway", "--lab", str(lab), "--metrics", "127.0.0.1:0"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2 and "unit 1" in done.stderr and words in done.stderr, done.stderr
    # The same file: ai --scaled reads the scale the same way.
    if unit["kind"] == "ai":
        done = subprocess.run([TOOL, "ai", "get", "127.77.6.10", "1", "--scaled", str(lab)], capture_output=True,
                              text=True, timeout=30)
        assert done.returncode == 2 and words in done.stderr, done.stderr
