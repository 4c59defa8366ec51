"""Runs inside a network namespace of its own (started by test_network.py
as ``unshare -rn python3 netns_network.py``): sets up a private network,
starts the simulator there, finds units by MAC address and gives one a new
address through the Python package, and prints what it observed as JSON.

It refuses to send anything unless it is in a namespace other than the one
it was started from (QM_PARENT_NETNS) that holds no interface but its own.
Exit status: 0 done, 3 refused, 4 the private network could not be set up,
1 anything else.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if os.environ.get("QM5XXX_TEST_INSTALLED") != "1":
    sys.path.insert(0, str(HERE.parent))  # the package in this tree (see conftest.py)
sys.path.insert(0, str(HERE))

OWN_DEVICES = {"lo", "qm1", "qm1p"}
NETWORK = "10.77.1"


def namespace_id() -> str:
    return os.readlink("/proc/self/ns/net")


def devices() -> set:
    return {name for _, name in socket.if_nameindex()}


def refuse(why: str) -> None:
    print(json.dumps({"refused": why}), flush=True)
    sys.exit(3)


def main() -> None:
    print("started", flush=True)
    parent = os.environ.get("QM_PARENT_NETNS", "")
    if not parent or namespace_id() == parent:
        refuse("not in a network namespace of our own")
    if devices() != {"lo"}:
        refuse(f"the namespace is not fresh: {sorted(devices())}")
    script = "; ".join([
        "set -e", "ip link set lo up",
        "ip link add qm1 type veth peer name qm1p",
        f"ip addr add {NETWORK}.1/24 brd + dev qm1",  # brd: the broadcast address is local
        "ip link set qm1 up", "ip link set qm1p up",
        # Units live at .128 to .191, local addresses of the namespace.
        f"ip route add local {NETWORK}.128/26 dev lo",
    ])
    if subprocess.run(["sh", "-c", script], capture_output=True, timeout=30).returncode != 0:
        print(json.dumps({"unavailable": "cannot set up the private network (iproute2, veth)"}), flush=True)
        sys.exit(4)
    if devices() != OWN_DEVICES:
        refuse(f"foreign devices in the namespace: {sorted(devices() - OWN_DEVICES)}")

    import simctl
    import qm5xxx

    arp_log = Path(tempfile.mkdtemp()) / "arp.log"
    os.environ["QM_ARP_LOG"] = str(arp_log)
    os.environ["PATH"] = str(HERE / "stand-in") + os.pathsep + os.environ.get("PATH", "")

    observed = {}
    sim = simctl.SimProcess()
    try:
        first = sim.add_unit("dio", f"{NETWORK}.130", di=1)
        second = sim.add_unit("dio", f"{NETWORK}.131", di=2)
        mac_first, mac_second = sim.get(first, "mac"), sim.get(second, "mac")
        observed["macs"] = [mac_first, mac_second]
        with qm5xxx.Library():
            observed["found_first"] = qm5xxx.find_address(mac_first)
            observed["found_second"] = qm5xxx.find_address(mac_second.replace("-", ":"))
            # The unit found is one the interface drives.
            observed["input_first"] = qm5xxx.DigitalIo(observed["found_first"]).input
            started = time.monotonic()
            try:
                qm5xxx.find_address("02-00-00-00-00-99")
                observed["absent"] = "found"
            except qm5xxx.NotFoundError as error:
                observed["absent"] = error.code
            observed["absent_seconds"] = time.monotonic() - started
            try:
                qm5xxx.find_address("02-00-00-00-00-9g")
                observed["bad_mac"] = "accepted"
            except qm5xxx.ArgumentError as error:
                observed["bad_mac"] = error.code

            # A new address: what the static ARP entry makes happen (the
            # unit answers there too) is arranged with the simulator, since
            # the stand-in ARP tool only records its arguments.
            new = f"{NETWORK}.140"
            sim.ok(f"claim {new} {mac_first}")
            qm5xxx.set_address(mac_first, new, 24)
            # The call ends once the records are sent; the unit takes them
            # as its loop reads them, which a busy machine may run later.
            setup_by = time.monotonic() + 10
            observed["setup"] = sim.get(new, "setup")
            while observed["setup"] == "-" and time.monotonic() < setup_by:
                time.sleep(0.05)
                observed["setup"] = sim.get(new, "setup")
            time.sleep(0.2)
            observed["found_after_move"] = qm5xxx.find_address(mac_first)
            observed["input_after_move"] = qm5xxx.DigitalIo(new).input
            try:
                qm5xxx.set_address(mac_first, "10.78.1.140", 24)
                observed["outside_subnet"] = "accepted"
            except qm5xxx.Error as error:
                observed["outside_subnet"] = error.code
        observed["arp_calls"] = arp_log.read_text().splitlines() if arp_log.exists() else []
    finally:
        sim.stop()
    print(json.dumps(observed), flush=True)


if __name__ == "__main__":
    main()
