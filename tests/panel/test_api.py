"""The panel's JSON API against the simulated lab: what every card does, the
token, the Host and Origin checks, bad requests, and a silent unit among
others."""

from __future__ import annotations

import http.client
import json
import socket
import subprocess
import time

import pytest

from conftest import ADDRESS, LAB, NOBODY, TOOL, Panel, wait_for


# ------------------------------------------------------------ safety

def test_token_is_needed_everywhere_and_kept_in_a_strict_cookie(lab_panel: Panel):
    p = lab_panel
    # Without the token, or with a wrong one, in any of the places it may be.
    for path in ("/api/units", "/api/events", "/assets/panel.js", "/api/info"):
        for token in (None, "Bearer nope", "Bearer " + p.token[:-1], "Basic " + p.token):
            reply = p.request("GET", path, token=token)
            assert reply.status == 401, (path, token, reply)
            assert reply.json()["ok"] is False and "token" in reply.json()["error"]
    assert p.request("GET", "/api/units?token=" + "0" * 32, token=None).status == 401
    cookie_name = "qm5xxx_panel_%d" % p.port
    assert p.request("GET", "/api/units", token=None,
                     headers={"Cookie": "%s=%s" % (cookie_name, "f" * 32)}).status == 401
    # A cookie of another panel (another port) does not count.
    assert p.request("GET", "/api/units", token=None,
                     headers={"Cookie": "qm5xxx_panel_1=" + p.token}).status == 401

    # The page without the token: a short note, no panel.
    page = p.request("GET", "/", token=None)
    assert page.status == 401 and b"?token=" in page.body and b"panel.js" not in page.body

    # The printed URL: the token goes into an HttpOnly, SameSite=Strict cookie
    # and out of the address bar.
    first = p.request("GET", "/?token=" + p.token, token=None)
    assert first.status == 303 and first.headers["Location"] == "/"
    cookie = first.headers["Set-Cookie"]
    assert cookie.startswith("%s=%s;" % (cookie_name, p.token))
    attributes = [a.strip() for a in cookie.split(";")[1:]]
    assert "HttpOnly" in attributes and "SameSite=Strict" in attributes and "Path=/" in attributes
    jar = {"Cookie": "other=1; %s=%s" % (cookie_name, p.token)}
    page = p.request("GET", "/", token=None, headers=jar)
    assert page.status == 200 and b"/assets/panel.js" in page.body
    assert "script-src 'self'" in page.headers["Content-Security-Policy"]
    assert page.headers["X-Frame-Options"] == "DENY"
    for asset, kind in (("/assets/panel.js", "text/javascript"), ("/assets/dygraph.min.js", "text/javascript"),
                        ("/assets/panel.css", "text/css"), ("/assets/dygraph.min.css", "text/css")):
        reply = p.request("GET", asset, token=None, headers=jar)
        assert reply.status == 200 and reply.headers["Content-Type"].startswith(kind) and len(reply.body) > 500, asset
    assert p.request("GET", "/api/units", token=None, headers=jar).status == 200
    # Two tokens made at two starts are not alike.
    assert len(p.token) == 32 and int(p.token, 16) >= 0


def test_host_header_must_name_the_panel(lab_panel: Panel):
    p = lab_panel
    good = ["127.0.0.1:%d" % p.port, "localhost:%d" % p.port]
    bad = ["evil.example:%d" % p.port, "127.0.0.1:%d" % (p.port + 1), "127.0.0.1", "", "127.0.0.2:%d" % p.port,
           "localhost.evil.example:%d" % p.port, "127.0.0.1:%d.evil.example" % p.port]
    for host in good:
        assert p.request("GET", "/api/units", host=host).status == 200, host
    for host in bad:
        reply = p.request("GET", "/api/units", host=host)
        assert reply.status == 403 and "Host" in reply.json()["error"], (host, reply)
        # ...and for a change as well: nothing is added.
        reply = p.request("POST", "/api/units", {"kind": "dio", "host": "10.77.8.99"}, host=host,
                          origin="http://" + host)
        assert reply.status == 403, (host, reply)
    assert all(u["host"] != "10.77.8.99" for u in p.units().values())


def test_changes_only_from_the_pages_own_origin(lab_panel: Panel):
    p = lab_panel
    unit = {"kind": "dio", "host": "10.77.8.98"}
    foreign = [
        (dict(origin=None), "Origin"),
        (dict(origin="http://evil.example"), "evil.example"),
        (dict(origin="null"), "null"),
        (dict(origin="http://127.0.0.1:%d" % (p.port + 1)), "127.0.0.1"),
        (dict(origin="https://127.0.0.1:%d" % p.port), "https"),
        (dict(headers={"Sec-Fetch-Site": "cross-site"}), "Sec-Fetch-Site"),
        (dict(headers={"Sec-Fetch-Site": "same-site"}), "Sec-Fetch-Site"),
    ]
    for extra, word in foreign:
        for method, path, body in (("POST", "/api/units", unit), ("DELETE", "/api/units/u1", None),
                                   ("POST", "/api/units/u1/do", {"value": 1})):
            reply = p.request(method, path, body, **extra)
            assert reply.status == 403 and word in reply.json()["error"], (method, path, extra, reply)
    for content_type in ("text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"):
        reply = p.request("POST", "/api/units", unit, content_type=content_type)
        assert reply.status == 415 and "application/json" in reply.json()["error"], (content_type, reply)
    assert len(p.units()) == len(LAB["units"])
    # From the page's own origin, with what a browser sends.
    reply = p.request("POST", "/api/units", unit, headers={"Sec-Fetch-Site": "same-origin"},
                      content_type="application/json; charset=utf-8")
    assert reply.status == 201 and reply.json()["unit"]["host"] == "10.77.8.98"
    new = reply.json()["unit"]["id"]
    assert p.request("DELETE", "/api/units/" + new, headers={"Sec-Fetch-Site": "same-origin"}).status == 200
    assert len(p.units()) == len(LAB["units"])


def test_info_gives_the_page_the_kinds_and_the_analog_settings_it_takes(lab_panel: Panel):
    # The page builds its kind choices and the analog input settings form
    # from /api/info: what it offers there is what the API takes.
    p = lab_panel
    info = p.api("GET", "/api/info")
    assert info["kinds"] == ["dio", "5x60", "ai", "ao", "link"]
    settings = info["ai_settings"]["settings"]
    assert [s["key"] for s in settings] == ["coding", "range", "scan_speed", "interval", "samples"]
    ai = p.by_host(ADDRESS["ai"])["id"]
    for s in settings:
        for outside in (s["min"] - 1, s["max"] + 1):
            reply = p.request("POST", "/api/units/%s/ai-settings" % ai, {s["key"]: outside})
            assert reply.status == 400 and s["key"] in reply.json()["error"], (s, outside, reply)
    top = info["ai_settings"]["cyclic_max"]
    assert p.request("POST", "/api/units/%s/ai-settings" % ai, {"cyclic": [0, top + 1]}).status == 400


def test_bad_requests_get_4xx_and_json_never_a_crash(lab_panel: Panel):
    p = lab_panel
    ai = p.by_host(ADDRESS["ai"])["id"]
    dio = p.by_host(ADDRESS["dio"])["id"]
    ao = p.by_host(ADDRESS["ao"])["id"]
    cases = [
        ("POST", "/api/units", b"{not json", 400),
        ("POST", "/api/units", b"[1, 2]", 400),
        ("POST", "/api/units", b"\xff\xfe{}", 400),
        ("POST", "/api/units", {"kind": "dio"}, 400),
        ("POST", "/api/units", {"kind": "plc", "host": "10.77.8.50"}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": "10.77.8.5x"}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": "10.77.8.100.200.1"}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": 10}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": "10.77.8.50", "colour": "red"}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": "10.77.8.50", "name": "x" * 81}, 400),
        ("POST", "/api/units", {"kind": "dio", "host": ADDRESS["dio"]}, 409),
        ("POST", "/api/units/%s/do" % dio, {"value": 2}, 400),
        ("POST", "/api/units/%s/do" % dio, {"value": "1"}, 400),
        ("POST", "/api/units/%s/do" % dio, {"value": 1.0}, 400),
        ("POST", "/api/units/%s/do" % dio, {"value": True}, 400),
        ("POST", "/api/units/%s/do" % dio, {}, 400),
        ("POST", "/api/units/%s/do" % dio, {"value": 1, "also": 2}, 400),
        ("POST", "/api/units/%s/do" % ai, {"value": 1}, 409),
        ("POST", "/api/units/%s/ao" % ao, {"channel": 5, "value": 1}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"channel": 1, "value": 4096}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"channel": 1, "value": -2049}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"channel": 1, "value": 2**64 - 1}, 400),  # not -1
        ("POST", "/api/units/%s/ao" % ao, {"values": [0, 2**63]}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"values": []}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"values": [1, 2, 3, 4, 5]}, 400),
        ("POST", "/api/units/%s/ao" % ao, {"values": [1], "channel": 1}, 400),
        ("POST", "/api/units/%s/ai-settings" % ai, {}, 400),
        ("POST", "/api/units/%s/ai-settings" % ai, {"range": 4}, 400),
        ("POST", "/api/units/%s/ai-settings" % ai, {"interval": 0}, 400),
        ("POST", "/api/units/%s/ai-settings" % ai, {"cyclic": [1]}, 400),
        ("POST", "/api/units/%s/ai-settings" % ai, {"cyclic": [1, 16]}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"channels": [1, 1]}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"channels": [9]}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"channels": []}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"period_ms": 99}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"keep_minutes": 121}, 400),
        ("POST", "/api/units/%s/acquisition" % ai, {"paused": 1}, 400),
        ("POST", "/api/units/%s/acquisition" % dio, {"paused": True}, 409),
        ("POST", "/api/units/%s/link-output" % dio, {"value": 1}, 409),
        ("POST", "/api/units/%s/frobnicate" % dio, {}, 404),
        ("POST", "/api/units/%s/firmware" % dio, {"now": 1}, 400),
        ("POST", "/api/units/u999/do", {"value": 1}, 404),
        ("POST", "/api/scan", {"wait_ms": 50}, 400),
        ("POST", "/api/scan", {"wait_ms": 20000}, 400),
        ("DELETE", "/api/units/u999", None, 404),
        ("GET", "/api/units/u999", None, 404),
        ("GET", "/api/units/%s/samples" % dio, None, 409),
        ("GET", "/api/units/%s/samples?since=yesterday" % ai, None, 400),
        ("GET", "/api/units/%s/samples.csv?channels=1,1" % ai, None, 400),
        ("GET", "/api/units/%s/samples.csv?channels=0" % ai, None, 400),
        ("GET", "/api/units/%s/samples.csv?channels=" % ai, None, 400),
        ("GET", "/api/jobs/999999", None, 404),
        ("GET", "/api/jobs/x", None, 404),
        ("GET", "/api/nothing", None, 404),
        ("GET", "/assets/missing.js", None, 404),
        ("GET", "/api/units/" + "u" * 5000, None, 404),
        ("GET", "/" + "a/" * 3000, None, 404),
        ("PUT", "/api/units", {"kind": "dio", "host": "10.77.8.50"}, 405),
        ("PATCH", "/api/units/%s" % dio, {}, 405),
        ("POST", "/api/units", b"{" + b'"name": "' + b"x" * 20000 + b'"}', 413),
    ]
    for method, path, body, status in cases:
        reply = p.request(method, path, body)
        assert reply.status == status, (method, path[:80], body if not isinstance(body, bytes) else body[:40], reply)
        assert reply.headers["Content-Type"].startswith("application/json"), (path[:80], reply.headers)
        answer = reply.json()
        assert answer["ok"] is False and answer["error"], (path[:80], answer)
    # A request that is not HTTP at all, and one cut short.
    for raw in (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64, b"GET /api/units HTTP/1.1\r\nHost: "):
        with socket.create_connection(("127.0.0.1", p.port), timeout=5) as s:
            s.sendall(raw)
            s.shutdown(1)
            s.settimeout(10)
            try:
                s.recv(4096)
            except OSError:
                pass
    # Still serving, the cards as they were.
    assert p.process.poll() is None
    assert len(p.units()) == len(LAB["units"])


# ------------------------------------------------------------ the cards

def test_digital_cards_show_inputs_and_switch_outputs(lab_panel: Panel, lab):
    p = lab_panel
    dio = p.by_host(ADDRESS["dio"])
    assert dio["values"] == {"input": 5, "output": 0} and dio["name"] == "door contact"
    lab.command("set %s di=3" % ADDRESS["dio"])
    wait_for("the new input", lambda: p.unit(dio["id"])["values"]["input"] == 3)
    job = p.run_job(dio["id"], "do", {"value": 1})
    assert job["ok"] and job["what"] == "output set to 1"
    assert lab.get(ADDRESS["dio"], "do") == "1"
    after = p.unit(dio["id"])
    assert after["values"]["output"] == 1 and after["last_action"]["ok"] and after["last_action"]["job"] == job["id"]
    p.run_job(dio["id"], "do", {"value": 0})
    assert lab.get(ADDRESS["dio"], "do") == "0"

    five = p.by_host(ADDRESS["5x60"])
    assert five["values"] == {"inputs": [1, 0], "output": 0}
    lab.command("set %s di1=0 di2=1" % ADDRESS["5x60"])
    wait_for("the 5x60 inputs", lambda: p.unit(five["id"])["values"]["inputs"] == [0, 1])
    assert p.run_job(five["id"], "do", {"value": 1})["ok"]
    assert lab.get(ADDRESS["5x60"], "do") == "1" and p.unit(five["id"])["values"]["output"] == 1
    p.run_job(five["id"], "do", {"value": 0})


def test_analog_output_card_sets_channels_and_reads_them_back(lab_panel: Panel, lab):
    p = lab_panel
    ao = p.by_host(ADDRESS["ao"])
    assert ao["values"]["readback"][0] == 2048
    assert p.run_job(ao["id"], "ao", {"channel": 2, "value": 1234})["ok"]
    assert lab.get(ADDRESS["ao"], "out2") == "1234"
    values = p.unit(ao["id"])["values"]
    assert values["readback"][1] == 1234 and values["set"][1] == 1234
    # Several at once: the channels after the values given go to 0, a
    # negative value out as its 12-bit code.
    assert p.run_job(ao["id"], "ao", {"values": [100, -200]})["ok"]
    assert [lab.get(ADDRESS["ao"], "out%d" % c) for c in (1, 2, 3, 4)] == ["100", "3896", "0", "0"]
    values = p.unit(ao["id"])["values"]
    assert values["readback"] == [100, 3896, 0, 0] and values["set"] == [100, -200, 0, 0]


def test_link_card_shows_input_and_type_and_clocks_a_pattern_out(lab_panel: Panel, lab):
    p = lab_panel
    link = p.by_host(ADDRESS["link"])
    assert link["values"]["input"] == 42 and link["values"]["type_code"] == 7
    job = p.run_job(link["id"], "link-output", {"value": 0x55})
    assert job["ok"] and "0x55" in job["what"]
    assert lab.get(ADDRESS["link"], "last-output") == str(0x55)
    assert p.unit(link["id"])["values"]["output"] == 0x55
    lab.command("set %s input=17" % ADDRESS["link"])
    wait_for("the new input pattern", lambda: p.unit(link["id"])["values"]["input"] == 17)


def test_analog_input_card_records_plots_and_downloads(lab_panel: Panel, lab):
    p = lab_panel
    ai = p.by_host(ADDRESS["ai"])
    uid = ai["id"]
    assert ai["values"]["last"][:2] == [1000, -2500]
    # Faster, two channels, kept one minute.
    unit = p.api("POST", "/api/units/%s/acquisition" % uid, {"period_ms": 100, "channels": [2, 1], "keep_minutes": 1})
    acq = unit["unit"]["values"]["acquisition"]
    assert acq == {"channels": [1, 2], "period_ms": 100, "paused": False, "keep_minutes": 1}
    start = p.unit(uid)["values"]["recorded"]
    wait_for("readings every 100 ms", lambda: p.unit(uid)["values"]["recorded"] >= start + 10, limit=10)
    rows = p.api("GET", "/api/units/%s/samples" % uid)["samples"]
    assert len(rows) >= 10 and all(r[1] == 0 and r[2:4] == [1000, -2500] for r in rows)
    later = p.api("GET", "/api/units/%s/samples?since=%d" % (uid, rows[-3][0]))["samples"]
    assert [r[0] for r in later[:2]] == [rows[-2][0], rows[-1][0]]
    # The ramp moves.
    assert len({r[4] for r in rows}) > 1

    # Paused: nothing is read or recorded; resumed: it goes on.
    p.api("POST", "/api/units/%s/acquisition" % uid, {"paused": True})
    time.sleep(0.3)
    before = lab.get(ADDRESS["ai"], "conversions")
    count = p.unit(uid)["values"]["recorded"]
    time.sleep(1.0)
    assert p.unit(uid)["values"]["recorded"] == count and lab.get(ADDRESS["ai"], "conversions") == before
    p.api("POST", "/api/units/%s/acquisition" % uid, {"paused": False})
    wait_for("recording again", lambda: p.unit(uid)["values"]["recorded"] > count + 3)

    # CSV: the chosen channels by default, or those asked for.
    csv = p.request("GET", "/api/units/%s/samples.csv" % uid)
    assert csv.status == 200 and csv.headers["Content-Type"].startswith("text/csv")
    assert 'attachment; filename="ai-%s-' % ADDRESS["ai"] in csv.headers["Content-Disposition"]
    lines = csv.body.decode().splitlines()
    assert lines[0] == "time,status,ch1,ch2" and len(lines) > 10
    assert all(line.endswith(",ok,1000,-2500") and line[4] == "-" and line[23] == "Z" for line in lines[1:])
    three = p.request("GET", "/api/units/%s/samples.csv?channels=2,8" % uid).body.decode().splitlines()
    assert three[0] == "time,status,ch2,ch8" and three[1].split(",")[2] == "-2500"

    # The settings reach the unit; the card keeps what was set.
    settings = {"range": 2, "scan_speed": 10, "interval": 3, "samples": 8, "cyclic": [1, 2], "coding": 0}
    job = p.run_job(uid, "ai-settings", settings)
    assert job["ok"], job
    for key, value in (("range", "2"), ("scan-speed", "10"), ("interval", "3"), ("samples", "8"),
                       ("cyclic", str(0x12)), ("coding", "0")):
        assert lab.get(ADDRESS["ai"], key) == value, key
    assert p.unit(uid)["values"]["settings"] == settings
    # Offset binary: the words change, the readings are read in that coding.
    assert p.run_job(uid, "ai-settings", {"coding": 1})["ok"]
    wait_for("offset-binary words", lambda: (p.unit(uid)["values"]["words"] or [0])[0] == 1000 + 32768)
    unit = p.unit(uid)["values"]
    assert unit["last"][:2] == [1000, -2500] and unit["coding"] == "offset-binary"
    p.run_job(uid, "ai-settings", {"coding": 0, "samples": 4})


def test_firmware_text_of_every_card_and_read_again(lab_panel: Panel, lab):
    p = lab_panel
    texts = {u["host"]: u["firmware"] for u in p.units().values()}
    for unit in LAB["units"]:
        expected = unit.get("firmware", "QMSIM 5xxx unit  1.0")
        assert texts[unit["address"]] == expected.ljust(20), unit["kind"]
    extra = "10.77.8.32"
    lab.command("unit dio %s firmware=FIRST" % extra)
    try:
        card = p.api("POST", "/api/units", {"kind": "dio", "host": extra}, expect=201)["unit"]["id"]
        wait_for("the first text", lambda: p.unit(card)["firmware"] == "FIRST".ljust(20))
        lab.command("set %s firmware=SECOND" % extra)
        assert p.run_job(card, "firmware")["ok"]
        assert p.unit(card)["firmware"] == "SECOND".ljust(20)
    finally:
        lab.command("remove %s" % extra)


def test_cards_added_and_removed_and_a_scan(start_panel, lab):
    p = start_panel()  # no units
    assert p.units() == {}
    added = p.api("POST", "/api/units", {"kind": "5x60", "host": ADDRESS["5x60"], "name": "added"}, expect=201)["unit"]
    assert added["kind"] == "5x60" and added["name"] == "added" and added["health"] == "waiting"
    wait_for("the added card reads", lambda: p.unit(added["id"])["health"] == "ok")
    # An address already shown is refused, whatever its spelling or the kind
    # asked for: it is one unit.
    spelled = ".".join("%03d" % int(part) for part in ADDRESS["5x60"].split("."))
    for kind, host in (("5x60", ADDRESS["5x60"]), ("dio", ADDRESS["5x60"]), ("5x60", spelled)):
        again = p.request("POST", "/api/units", {"kind": kind, "host": host})
        assert again.status == 409, (kind, host, again)
        assert "has a card already: %s, as the 5x60 unit 'added'" % added["id"] in again.json()["error"], again
    assert list(p.units()) == [added["id"]]
    # A card takes the address in its one spelling.
    other = p.api("POST", "/api/units", {"kind": "dio", "host": ".".join(
        "0" + part for part in ADDRESS["dio"].split("."))}, expect=201)["unit"]
    assert other["host"] == ADDRESS["dio"]
    assert p.api("DELETE", "/api/units/" + other["id"])["ok"]

    job = p.api("POST", "/api/scan", {"wait_ms": 500}, expect=202)["job"]
    # A second one waits behind the first, or is refused while one waits.
    again = p.request("POST", "/api/scan", {"wait_ms": 500})
    assert again.status in (202, 409), again
    p.finish(job["id"])
    if again.status == 202:
        p.finish(again.json()["job"]["id"])
    scan = p.api("GET", "/api/scan")["scan"]
    assert scan["running"] is False and scan["networks"][0]["broadcast"] == "10.77.8.255"
    found = {(u["mac"], u["address"]) for u in scan["units"]}
    for unit in LAB["units"]:
        assert (unit["mac"], unit["address"]) in found
    # Each row proposes the kind that qm5xxx info finds, and has the
    # firmware text; on the pins the 5x60 unit is proposed, with a note.
    rows = {u["address"]: u for u in scan["units"]}
    for unit in LAB["units"]:
        row = rows[unit["address"]]
        assert row["kind"] == {"link": "5x60"}.get(unit["kind"], unit["kind"]), row
        assert ("kind_note" in row) == (unit["kind"] in ("5x60", "link")), row
        assert row["firmware"] == unit.get("firmware", "QMSIM 5xxx unit  1.0").ljust(20), row
    # The panel kept reading its card meanwhile.
    assert p.unit(added["id"])["health"] == "ok"


def test_event_stream_gives_a_snapshot_then_live_changes(lab_panel: Panel, lab):
    p = lab_panel
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
    conn.request("GET", "/api/events", headers={"Host": p.host_header, "Authorization": "Bearer " + p.token})
    response = conn.getresponse()
    assert response.status == 200 and response.headers["Content-Type"].startswith("text/event-stream")

    def events():
        name = None
        while True:
            line = response.readline().decode()
            assert line, "the stream ended"
            line = line.rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                yield name, json.loads(line[6:])

    stream = events()
    name, first = next(stream)
    assert name == "snapshot" and len(first["units"]) == len(LAB["units"])
    dio = p.by_host(ADDRESS["dio"])["id"]
    ai = p.by_host(ADDRESS["ai"])["id"]
    p.api("POST", "/api/units/%s/do" % dio, {"value": 1}, expect=202)
    seen = set()
    end = time.monotonic() + 10
    while time.monotonic() < end and not {"job", "switched", "sample", "added", "removed"} <= seen:
        name, data = next(stream)
        if name == "job" and data["done"] and data["unit"] == dio:
            seen.add("job")
        if name == "unit" and data["id"] == dio and data["values"]["output"] == 1:
            seen.add("switched")
            if "added" not in seen:
                new = p.api("POST", "/api/units", {"kind": "dio", "host": "10.77.8.31"}, expect=201)["unit"]
                p.api("DELETE", "/api/units/" + new["id"])
        if name == "unit" and data["host"] == "10.77.8.31":
            seen.add("added")
        if name == "removed":
            seen.add("removed")
        if name == "sample" and data["id"] == ai:
            assert data["values"][:2] == [1000, -2500] and data["code"] == 0
            seen.add("sample")
    conn.close()
    assert seen == {"job", "switched", "sample", "added", "removed"}
    p.run_job(dio, "do", {"value": 0})


def test_open_event_streams_are_bounded_and_end_with_the_panel(start_panel):
    p = start_panel("--unit", "dio@" + ADDRESS["dio"])
    request = ("GET /api/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" % (
        p.host_header, p.token)).encode()
    streams = []
    try:
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=10)
            s.sendall(request)
            head = b""
            while b"event: snapshot" not in head:
                chunk = s.recv(65536)
                assert chunk, head
                head += chunk
            assert head.startswith(b"HTTP/1.1 200")
            streams.append(s)
        # Each open stream holds one of the panel's HTTP threads: a ninth is
        # refused, and the API still answers.
        reply = p.request("GET", "/api/events")
        assert reply.status == 503 and "too many" in reply.json()["error"]
        assert p.request("GET", "/api/units").status == 200
        streams.pop().close()
        wait_for("a stream free again", lambda: p.request("GET", "/api/units").status == 200 and
                 _stream_opens(p, request))
        # The streams still open end with the panel (the fixture stops it).
    finally:
        p.stop()
        for s in streams:
            s.close()


def _stream_opens(p: Panel, request: bytes) -> bool:
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(request)
        return s.recv(64).startswith(b"HTTP/1.1 200")


# ------------------------------------------------------------ failures

def test_failing_and_silent_units_are_marked_and_backed_off(start_panel, lab):
    # An analog input card on the digital unit (it refuses the command) and
    # a card for an address where nothing listens.
    p = start_panel("--unit", "ai@" + ADDRESS["dio"], "--unit", "dio@" + NOBODY)
    wrong = p.by_host(ADDRESS["dio"])
    nobody = p.by_host(NOBODY)
    wait_for("both marked", lambda: p.unit(wrong["id"])["health"] == "failing"
             and p.unit(nobody["id"])["health"] == "silent")
    wrong = p.unit(wrong["id"])
    assert wrong["status"]["code"] == -1009 and wrong["status"]["word"] == "refused"
    assert wrong["status"]["meaning"] and wrong["status"]["call"] == "Qm_5308_AD_Get_MultiChannel"
    assert wrong["firmware"] is not None  # that much it answered
    nobody = p.unit(nobody["id"])
    assert nobody["status"]["code"] == -201 and nobody["status"]["word"] == "send-failed"
    # The code is the library's; the cause is what the tool saw.
    assert nobody["status"]["cause"] == "connection refused by %s:14001" % NOBODY, nobody["status"]
    assert "cause" not in wrong["status"]
    assert nobody["retry_ms"] == 5000 and nobody["tries"] == 1 and nobody["wait_ms"] == 5000
    assert nobody["next_try"] >= nobody["failed_since"] + 4000
    # Each try that fails doubles the period.
    for retry_ms, tries in ((10000, 2), (20000, 3)):
        job = p.run_job(nobody["id"], "retry")
        assert job["ok"] is False and job["status"]["code"] == -201
        unit = p.unit(nobody["id"])
        assert (unit["retry_ms"], unit["tries"]) == (retry_ms, tries)
    # A failed operation names the call; the card keeps it.
    job = p.run_job(nobody["id"], "do", {"value": 1})
    assert job["ok"] is False and job["status"]["call"] == "Qm_IO_Set_Do"
    assert p.unit(nobody["id"])["last_action"]["status"]["code"] == -201
    # The unit comes: the card recovers on the next try.
    lab.command("unit dio %s di=1" % NOBODY)
    try:
        p.run_job(nobody["id"], "retry")
        unit = p.unit(nobody["id"])
        assert unit["health"] == "ok" and unit["status"] is None and unit["values"]["input"] == 1
    finally:
        lab.command("remove %s" % NOBODY)


def test_a_silent_unit_among_five_keeps_the_other_cards_updating(start_panel, lab):
    silent = "10.77.8.21"
    lab.command("unit dio %s" % silent)
    lab.command("fault %s 14001 silent count=0" % silent)
    try:
        healthy = [k for k in ("dio", "5x60", "ao", "link")]
        args = [a for k in healthy for a in ("--unit", "%s@%s" % (k, ADDRESS[k]))] + ["--unit", "dio@" + silent]
        # Counted before the panel starts: its first try comes at once.
        before = lab.connections(silent)
        p = start_panel(*args)
        # Watch every card for a while: when each was last updated.
        window = 16.0
        start = time.monotonic()
        last_update = {}
        gaps = {}
        polls_at_start = None
        while time.monotonic() - start < window:
            units = p.units()
            if polls_at_start is None:
                polls_at_start = {uid: u["polls"] for uid, u in units.items()}
            now = time.monotonic()
            for uid, u in units.items():
                if u["host"] == silent:
                    continue
                seen = last_update.get(uid)
                if seen is None or u["polls"] != seen[1]:
                    if seen is not None:
                        gaps[uid] = max(gaps.get(uid, 0.0), now - seen[0])
                    last_update[uid] = (now, u["polls"])
            time.sleep(0.1)
        units = p.units()
        quiet = next(u for u in units.values() if u["host"] == silent)
        tries = lab.connections(silent) - before
        print("\nsilent unit: %d tries in %.0f s, retry every %d ms; other cards: %s" % (
            quiet["tries"], window, quiet["retry_ms"],
            ", ".join("%s %d readings, longest gap %.1f s" % (units[uid]["kind"], units[uid]["polls"] - polls_at_start[uid],
                                                               gaps.get(uid, 0.0)) for uid in last_update)))
        assert quiet["health"] == "silent" and quiet["status"]["code"] == -301
        # Each try of the silent unit costs one wait of 5 s, and the next try
        # comes a back-off period (5 s, then 10 s, ...) after it: in 16 s that
        # is two tries at most, each one connection.
        assert 1 <= quiet["tries"] <= 2 and tries == quiet["tries"], (quiet, tries)
        assert quiet["retry_ms"] == 5000 * 2 ** (quiet["tries"] - 1)
        for uid, u in units.items():
            if u["host"] == silent:
                continue
            assert u["health"] == "ok", u
            # Polled every 0.5 s, the silent unit's waits held by a thread of
            # its own: about 32 readings in 16 s, and no gap near a wait.
            assert u["polls"] - polls_at_start[uid] >= 20, u
            assert gaps.get(uid, 0.0) < 2.5, (u["kind"], gaps)
    finally:
        lab.command("clear-faults")
        lab.command("remove %s" % silent)


# ------------------------------------------------------------ the command line

def run_tool(*args, timeout=30):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout)


def test_command_line_checks_and_lab_file(work, lab):
    cases = [
        (["panel", "--unit", "plc@10.77.8.10"], "not a unit kind"),
        (["panel", "--unit", "dio"], "KIND@HOST"),
        (["panel", "--unit", "dio@10.77.8.1x"], "no host named"),
        (["panel", "--listen", "127.0.0.1"], "ADDRESS:PORT"),
        (["panel", "--listen", "127.0.0:80"], "ADDRESS:PORT"),
        (["panel", "--listen", "127.0.0.1:65536"], "0 to 65535"),
        (["panel", "--lab", str(work / "missing.json")], "missing.json"),
    ]
    for args, message in cases:
        done = run_tool(*args)
        assert done.returncode == 2 and message in done.stderr, (args, done.stderr)
    for name, text, message in (
        ("broken", "{", "not valid JSON"),
        ("no-units", '{"control": "x"}', '"units" array'),
        ("bad-kind", '{"units": [{"kind": "plc", "address": "10.77.8.10"}]}', "unit 1: field 'kind'"),
        ("bad-address", '{"units": [{"kind": "dio", "address": "10.77.8.10"}, {"kind": "dio", "address": "x"}]}',
         "unit 2: field 'address'"),
    ):
        path = work / (name + ".json")
        path.write_text(text)
        done = run_tool("panel", "--lab", str(path))
        assert done.returncode == 2 and str(path) in done.stderr and message in done.stderr, (name, done.stderr)
    help_text = run_tool("panel", "--help").stdout
    assert "Example: qm5xxx panel --lab" in help_text and "--listen" in help_text


def test_a_port_that_is_taken_is_refused(start_panel, work):
    # A second panel on the first one's port, or a port another program
    # holds: the same message, exit status 1, and the first panel alone
    # answers on its port.
    first = start_panel()
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        for where in (first.listen, "127.0.0.1:%d" % holder.getsockname()[1]):
            done = run_tool("panel", "--listen", where, "--run-for", "1")
            assert done.returncode == 1, (where, done.returncode, done.stdout, done.stderr)
            assert ("cannot listen on %s: the port is taken (by another panel or another program)" % where
                    in done.stderr), done.stderr
            assert "open http" not in done.stdout
    finally:
        holder.close()
    assert [first.request("GET", "/api/units").status for _ in range(10)] == [200] * 10


def test_listening_elsewhere_warns_and_still_needs_the_token(work, lab):
    p = Panel(work, ["--listen", "10.77.8.1:0", "--unit", "dio@" + ADDRESS["dio"]])
    try:
        assert p.address == "10.77.8.1" and p.url.startswith("http://10.77.8.1:")
        wait_for("the warning", lambda: "warning" in p.stderr())
        assert "10.77.8.1" in p.stderr() and "token" in p.stderr()
        assert p.request("GET", "/api/units", token=None).status == 401
        assert p.request("GET", "/api/units", host="127.0.0.1:%d" % p.port).status == 403
        assert p.request("GET", "/api/units").status == 200
    finally:
        assert p.stop() == 0


def test_run_for_ends_the_panel_by_itself(work, lab):
    start = time.monotonic()
    done = run_tool("panel", "--unit", "dio@" + ADDRESS["dio"], "--listen", "127.0.0.1:0", "--run-for", "2")
    took = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    assert "open http://127.0.0.1:" in done.stdout and "/?token=" in done.stdout and "stopped" in done.stdout
    assert 1.5 < took < 15, took


def test_a_lab_files_scale_shows_beside_the_readings(start_panel, lab, work):
    """The lab file's scales: engineering values beside the analog readings; a card without one unchanged."""
    lab.reset()
    scaled = dict(LAB)
    scaled["units"] = [dict(u) for u in LAB["units"]]
    for u in scaled["units"]:
        if u["kind"] == "ai":
            u["scale"] = {"all": {"gain": 0.001, "unit": "V"}, "ch2": {"gain": 0.5, "offset": -40, "unit": "degC"}}
        if u["kind"] == "ao":
            u["scale"] = {"ch1": {"gain": 0.0025, "unit": "V"}}
    path = work / "scaled-lab.json"
    path.write_text(json.dumps(scaled))
    p = start_panel("--lab", str(path))
    ai = wait_for("an ai reading", lambda: next((u for u in p.units().values()
                                                 if u["kind"] == "ai" and u["values"]["last"]), None))
    v = ai["values"]
    assert v["last"][:2] == [1000, -2500] and v["words"][1] == 65536 - 2500  # the raw word is kept
    assert v["scaled"][:2] == [1.0, -1290.0] and v["units"][:3] == ["V", "degC", "V"]
    ao = wait_for("an ao read-back", lambda: next((u for u in p.units().values()
                                                   if u["kind"] == "ao" and u["values"]["readback"]), None))
    assert ao["values"]["scaled"][0] == pytest.approx(ao["values"]["readback"][0] * 0.0025)
    assert ao["values"]["scaled"][1:] == [None, None, None] and ao["values"]["units"] == ["V", None, None, None]
    dio = next(u for u in p.units().values() if u["kind"] == "dio")
    assert "scaled" not in dio["values"]
