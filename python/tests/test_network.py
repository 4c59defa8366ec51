"""Finding units by MAC address and giving one a new address.

Discovery broadcasts, so these run only inside a network namespace that the
test creates for itself (``unshare -rn``), with a private network and the
simulator inside it; see netns_network.py, which refuses to broadcast
anywhere else.  Where no namespace can be had the test is skipped, and
fails under CI=true.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import simctl

HELPER = Path(__file__).resolve().parent / "netns_network.py"


@pytest.fixture(scope="module")
def observed():
    def unavailable(why: str):
        if os.environ.get("CI") == "true":
            pytest.fail(f"no private network namespace: {why}")
        pytest.skip(f"no private network namespace: {why}")

    if not shutil.which("unshare"):
        unavailable("unshare not found")
    env = dict(os.environ)
    env["QM_PARENT_NETNS"] = os.readlink("/proc/self/ns/net")
    env["QM5XXX_SIM"] = simctl.find_simulator()
    built = simctl.find_library()
    if built:
        env.setdefault("QM5XXX_LIBRARY", built)
    result = subprocess.run(["unshare", "-rn", sys.executable, str(HELPER)], env=env, capture_output=True,
                            text=True, timeout=180)
    lines = result.stdout.splitlines()
    if not lines or lines[0] != "started":
        unavailable(result.stderr.strip() or "unshare failed")
    if result.returncode == 4:
        unavailable(lines[-1])
    assert result.returncode == 0, f"helper failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return json.loads(lines[-1])


def test_units_are_found_by_mac(observed):
    assert observed["found_first"] == "10.77.1.130"
    assert observed["found_second"] == "10.77.1.131"  # ':' separators work too
    assert observed["input_first"] == 1


def test_absent_mac_is_not_found_after_the_wait(observed):
    assert observed["absent"] == -1008
    assert 5.0 <= observed["absent_seconds"] < 60


def test_malformed_mac_is_rejected(observed):
    assert observed["bad_mac"] == -1005


def test_unit_gets_a_new_address(observed):
    mac = observed["macs"][0]
    # The Linux tool gets the MAC address with colons, whatever the caller wrote.
    assert observed["arp_calls"] == [f"-s 10.77.1.140 {mac.replace('-', ':')}"]
    assert observed["setup"] == "10.77.1.140/24"
    assert observed["found_after_move"] == "10.77.1.140"
    assert observed["input_after_move"] == 1


def test_new_address_outside_the_local_network_is_refused(observed):
    assert observed["outside_subnet"] == -1007
