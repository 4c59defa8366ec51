#!/usr/bin/env bash
# Delay with jitter on a unit's link.  The test makes two network namespaces
# of its own, joined by a VDE link (a switch with a tap device in each,
# wirefilter between them): the qm5xxx tool in the first, 10.77.9.1, the
# simulator's units in the second, 10.77.9.2 to 10.77.9.6.  Nothing reaches
# a real interface.  Each profile of the link runs every unit operation of
# the tool once, four side by side (each its own tool and connection, timed
# from its own start), and checks each one's code and that it
# returned within its bound:
#   100 ms +- 50 ms each way   every operation succeeds, within 3 s
#   3000 ms each way           the connect outlasts the wait: -101, within 8 s
# (the tool waits 5000 ms; discovery is left out: the simulator answers
# only queries from its own host).
#   usage: delay_test.sh QM5XXX QM5XXX-SIM
# Exit status 77 (skipped) without root or the VDE tools, except under
# CI=true, where that is a failure.
set -uo pipefail
CLI=$1 SIM=$2

skip() {
    if [ "${CI:-}" = true ]; then echo "FAIL: $*"; exit 1; fi
    echo "SKIP: $*"; exit 77
}

if [ "${3:-}" != --inside ]; then
    for tool in vde_switch vde_plug dpipe wirefilter ip unshare; do
        command -v "$tool" >/dev/null 2>&1 || skip "missing $tool (packages vde2, iproute2, util-linux)"
    done
    [ "$(id -u)" = 0 ] || skip "tap devices need root"
    [ -c /dev/net/tun ] || skip "no /dev/net/tun"
    exec timeout 240 unshare -n "$0" "$CLI" "$SIM" --inside
fi

# ------------------------------------------------ in the first namespace
# A fresh namespace has nothing but lo: anything else means we are not in
# one of our own, and nothing is touched.
[ "$(ip -o link show | wc -l)" -eq 1 ] || { echo "FAIL: not in a fresh network namespace"; exit 1; }
WORK=$(mktemp -d)
link_pid="" sim_pid=""
stop_link() {
    if [ -n "$link_pid" ]; then
        kill -- "-$link_pid" 2>/dev/null
        wait "$link_pid" 2>/dev/null
        link_pid=""
    fi
}
# Ends process $1 (one this test started): TERM, at most 2 s, then KILL.
end_pid() {
    local _
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 40); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
    kill -9 "$1" 2>/dev/null
}
finish() {
    stop_link
    [ -n "$sim_pid" ] && { end_pid "$sim_pid"; wait "$sim_pid" 2>/dev/null; }
    for f in "$WORK"/*.pid; do [ -f "$f" ] && end_pid "$(cat "$f")"; done
    rm -rf "$WORK"
}
trap finish EXIT

ip link set lo up
vde_switch -s "$WORK/a" -t qmta -d -p "$WORK/a.pid" >/dev/null 2>&1 || { echo "FAIL: no VDE switch"; exit 1; }
for _ in $(seq 50); do ip link show qmta >/dev/null 2>&1 && break; sleep 0.1; done
ip addr add 10.77.9.1/24 dev qmta && ip link set qmta up || { echo "FAIL: no tap device"; exit 1; }

# The second namespace: a switch and a tap of its own, the units, the simulator.
unshare -n bash -c '
    [ "$(ip -o link show | wc -l)" -eq 1 ] || exit 1
    ip link set lo up
    vde_switch -s "$1/b" -t qmtb -d -p "$1/b.pid" >/dev/null 2>&1 || exit 1
    for _ in $(seq 50); do ip link show qmtb >/dev/null 2>&1 && break; sleep 0.1; done
    for h in 2 3 4 5 6; do ip addr add 10.77.9.$h/24 dev qmtb || exit 1; done
    ip link set qmtb up || exit 1
    exec "$2" --unit dio@10.77.9.2,di=1 --unit ai@10.77.9.3 --unit ao@10.77.9.4 \
        --unit 5x60@10.77.9.5,di1=1 --unit link@10.77.9.6,input=42,type=7
' inner "$WORK" "$SIM" > "$WORK/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do grep -q ready "$WORK/sim.log" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$WORK/sim.log" || { echo "FAIL: the simulator did not start"; cat "$WORK/sim.log"; exit 1; }

# The link, through wirefilter with the given delay (dpipe makes a process
# group of its own, which stop_link ends).
start_link() {
    dpipe vde_plug "$WORK/a" = wirefilter -d "$1" = vde_plug "$WORK/b" >"$WORK/link.log" 2>&1 &
    link_pid=$!
    sleep 0.5
}

OPERATIONS=(
    "dio get-di 10.77.9.2" "dio set-do 10.77.9.2 1" "dio get-do 10.77.9.2" "firmware 10.77.9.2"
    "ai get 10.77.9.3 1" "ai get-all 10.77.9.3 8" "ai set-samples 10.77.9.3 4"
    "ao set 10.77.9.4 1 2047" "ao get 10.77.9.4 1" "ao get-all 10.77.9.4"
    "5x60 get-di 10.77.9.5 1" "5x60 set-do 10.77.9.5 1" "5x60 get-do 10.77.9.5"
    "link output 10.77.9.6 0x55" "link input 10.77.9.6" "link inout 10.77.9.6 0x2A"
)
passed=0 failed=0
# Operations at once: a few, so that the tools' own start (under the
# sanitizers, on a busy machine) stays a small part of each bound.
SIDE_BY_SIDE=4
# run_op OP: runs the tool once with OP and writes "CODE MS" and its output
# to $WORK/op-N.out (N: the operation's place in OPERATIONS).
run_op() {
    local n=$1 start out code ms
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    out=$("$CLI" --json ${OPERATIONS[$n]} 2>/dev/null)
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    code=$(sed -nE 's/.*"code":(-?[0-9]+).*/\1/p' <<<"$out")
    printf '%s %s %s\n' "${code:-?}" "$ms" "$out" > "$WORK/op-$n.out"
}
# check PROFILE WANT LIMIT_MS: every operation gives code WANT within LIMIT_MS.
check() {
    local profile=$1 want=$2 limit=$3 n code ms out pids=()
    rm -f "$WORK"/op-*.out
    for n in "${!OPERATIONS[@]}"; do
        run_op "$n" &
        pids+=($!)
        if [ ${#pids[@]} -eq "$SIDE_BY_SIDE" ]; then wait "${pids[@]}"; pids=(); fi
    done
    [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"
    for n in "${!OPERATIONS[@]}"; do
        read -r code ms out < "$WORK/op-$n.out" 2>/dev/null || { code="?" ms="?" out="(no result)"; }
        if [ "$code" = "$want" ] && [ "$ms" -le "$limit" ]; then
            passed=$((passed + 1))
            echo "  PASS $profile: ${OPERATIONS[$n]} -> $code in $ms ms"
        else
            failed=$((failed + 1))
            echo "  FAIL $profile: ${OPERATIONS[$n]} -> $code in $ms ms (want $want within $limit ms): $out"
        fi
    done
}

start_link 100+50
check "delay 100+-50 ms" 0 3000
stop_link
start_link 3000
check "delay 3000 ms" -101 8000
stop_link

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
