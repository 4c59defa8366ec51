#!/usr/bin/env bash
# The Wireshark dissector (tools/wireshark/qm5xxx.lua) on a capture of real
# traffic: inside a network namespace of the test's own (loopback and a veth
# pair 10.77.5.0/24, the units at 10.77.5.10 to .14), dumpcap captures while
# the tool drives the simulator through every service (commands on 14001,
# pin records on 30704, discovery on 30718, the configuration dialogue on
# 9999, with a stand-in ARP tool), then tshark decodes the capture with the
# dissector and check_capture.py checks the decoded fields.
#   usage: dissector_test.sh QM5XXX QM5XXX-SIM
# Exit status 77 (skipped) without tshark, dumpcap or a namespace, except
# under CI=true, where that is a failure.
set -uo pipefail
CLI=$(realpath "$1") SIM=$(realpath "$2")
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

skip() {
    if [ "${CI:-}" = true ]; then echo "FAIL: $*"; exit 1; fi
    echo "SKIP: $*"; exit 77
}

if [ "${3:-}" != --inside ]; then
    for tool in tshark dumpcap ip unshare; do
        command -v "$tool" >/dev/null 2>&1 || skip "missing $tool (packages tshark, iproute2, util-linux)"
    done
    if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
    "${ns[@]}" true 2>/dev/null || skip "no private network namespace can be made here"
    exec timeout 240 "${ns[@]}" "$0" "$CLI" "$SIM" --inside
fi

# ------------------------------------------------ inside the namespace
[ "$(ip -o link show | wc -l)" -eq 1 ] || { echo "FAIL: not in a fresh network namespace"; exit 1; }
WORK=$(mktemp -d)
sim_pid="" cap_pid=""
end_pid() {
    local _
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
    kill -9 "$1" 2>/dev/null
}
finish() {
    [ -n "$cap_pid" ] && end_pid "$cap_pid"
    [ -n "$sim_pid" ] && end_pid "$sim_pid"
    rm -rf "$WORK"
}
trap finish EXIT

ip link set lo up
ip link add qw0 type veth peer name qw1 && ip link set qw0 up && ip link set qw1 up || exit 1
for a in 1 10 11 12 13 14 20; do ip addr add "10.77.5.$a/24" brd + dev qw0 || exit 1; done

cat > "$WORK/lab.json" <<'LAB'
{ "control": "127.0.0.1:0",
  "units": [
    { "kind": "dio", "address": "10.77.5.10", "mac": "00-20-4A-77-05-0A", "di": 5, "firmware": "QM DIO fw 2.04" },
    { "kind": "5x60", "address": "10.77.5.11", "di1": 1, "di2": 0 },
    { "kind": "ai", "address": "10.77.5.12", "samples": 4, "interval": 101, "ch1": "const:1000", "ch2": "const:-2500" },
    { "kind": "ao", "address": "10.77.5.13" },
    { "kind": "link", "address": "10.77.5.14", "input": 42, "type": 7 } ] }
LAB
"$SIM" --config "$WORK/lab.json" > "$WORK/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do grep -q '^qm5xxx-sim: ready' "$WORK/sim.log" && break; sleep 0.05; done
CONTROL=$(sed -n 's/^qm5xxx-sim: ready control=//p' "$WORK/sim.log")
[ -n "$CONTROL" ] || { echo "FAIL: the simulator did not start"; cat "$WORK/sim.log"; exit 1; }
simctl() {
    exec 3<>"/dev/tcp/${CONTROL%:*}/${CONTROL##*:}" || return 1
    printf '%s\n' "$*" >&3
    read -r -t 5 reply <&3
    exec 3<&-
    [ "${reply%% *}" = ok ] || { echo "FAIL: simulator: $* -> $reply"; exit 1; }
}

dumpcap -q -i any -w "$WORK/capture.pcapng" > "$WORK/dumpcap.log" 2>&1 &
cap_pid=$!
for _ in $(seq 200); do grep -q 'Capturing on' "$WORK/dumpcap.log" && break; sleep 0.05; done
grep -q 'Capturing on' "$WORK/dumpcap.log" || { echo "FAIL: dumpcap did not start"; cat "$WORK/dumpcap.log"; exit 1; }

# The stand-in ARP tool: the simulator learns that the new address leads to
# the unit with that MAC, as a static entry would make it.
cp "$ROOT/tests/netconfig/stand-in/arp" "$WORK/arp" && chmod +x "$WORK/arp"
export PATH="$WORK:$PATH" QM_ARP_CONTROL="$CONTROL" QM_ARP_LOG="$WORK/arp.log"

status=0
run() {
    if ! "$CLI" "$@" > "$WORK/out" 2>&1; then echo "FAIL: qm5xxx $*"; cat "$WORK/out"; status=1; fi
}
run dio get-di 10.77.5.10
run dio set-do 10.77.5.10 on
run firmware 10.77.5.10
run ai set-range 10.77.5.12 3
run ai set-cyclic 10.77.5.12 2 5
run ai get-all 10.77.5.12 2
run ao set 10.77.5.13 2 -1
run ao set-all 10.77.5.13 100 200
run 5x60 get-di 10.77.5.11
run 5x60 set-do 10.77.5.11 on
run link input 10.77.5.14
run link output 10.77.5.14 85
run discover 00-20-4A-77-05-0A
run set-ip 00-20-4A-77-05-0A 10.77.5.20 24
simctl fault 10.77.5.13 14001 refuse count=1
"$CLI" ao get-all 10.77.5.13 > /dev/null 2>&1   # refused: exit status 1
sleep 0.5
end_pid "$cap_pid"; wait "$cap_pid" 2>/dev/null; cap_pid=""
[ $status -eq 0 ] || exit 1

tshark -r "$WORK/capture.pcapng" -X "lua_script:$ROOT/tools/wireshark/qm5xxx.lua" -T json --no-duplicate-keys \
    -Y 'qm5xxx || qm5xxx_pins || qm5xxx_disc || qm5xxx_cfg' > "$WORK/decoded.json" 2> "$WORK/tshark.err"
if [ -s "$WORK/tshark.err" ] && grep -qi 'lua\|error' "$WORK/tshark.err"; then
    echo "FAIL: tshark reported:"; cat "$WORK/tshark.err"; exit 1
fi
/usr/bin/python3 "$HERE/check_capture.py" "$WORK/decoded.json"
