"""The lab file's scales in the tool itself: ai get, get-all and watch --scaled."""

from __future__ import annotations

import json
import subprocess

from conftest import ADDRESS, TOOL


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)


def test_ai_reads_show_the_engineering_value_beside_the_word(sim):
    host, lab = ADDRESS["ai"], str(sim.lab_file)
    done = run("--json", "ai", "get-all", host, "3", "--scaled", lab)
    assert done.returncode == 0, done.stderr
    channels = json.loads(done.stdout)["channels"]
    assert channels[0] == {"channel": 1, "word": 1000, "value": 1000, "scaled": 1.0, "unit": "V"}
    assert channels[1]["word"] == 65536 - 2500 and channels[1]["scaled"] == -1290.0 and channels[1]["unit"] == "degC"
    text = run("ai", "get", host, "2", "--scaled", lab)
    assert text.returncode == 0 and "reading  -2500  = -1290 degC" in text.stdout, text.stdout
    # Without --scaled nothing changes.
    plain = json.loads(run("--json", "ai", "get", host, "1").stdout)["channels"][0]
    assert plain == {"channel": 1, "word": 1000, "value": 1000}


def test_ai_watch_scaled_logs_the_engineering_values(sim, tmp_path):
    host, lab = ADDRESS["ai"], str(sim.lab_file)
    csv = tmp_path / "log.csv"
    done = run("ai", "watch", host, "-c", "2", "--count", "2", "--interval", "100", "--scaled", lab, "--csv", str(csv))
    assert done.returncode == 0, done.stderr
    assert "ch1=1000(1 V) ch2=-2500(-1290 degC)" in done.stdout, done.stdout
    rows = csv.read_text().splitlines()
    assert rows[0] == "time,status,ch1,ch2,ch1_scaled,ch2_scaled"
    assert rows[1].endswith(",ok,1000,-2500,1,-1290") and len(rows) == 3, rows
    lines = run("--json", "ai", "watch", host, "-c", "1", "--count", "1", "--scaled", lab).stdout.splitlines()
    assert json.loads(lines[0])["channels"][0]["scaled"] == 1.0


def test_scaled_needs_a_unit_with_a_scale(sim):
    lab = str(sim.lab_file)
    for host, words in ((ADDRESS["dio"], "no ai unit at %s" % ADDRESS["dio"]), ("127.77.6.99", "no ai unit")):
        done = run("ai", "get", host, "1", "--scaled", lab)
        assert done.returncode == 2 and words in done.stderr, done.stderr
