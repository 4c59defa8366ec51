#!/usr/bin/env bash
# scale_test.sh PROGRAM SIM TOOL: scripts/bench-scale in its short run (every
# call succeeds, every row is there with the outcome it should have), and
# the broadcasting part's refusal to run anywhere but in a network namespace
# of its own holding only its layout's devices.  Exit 77 when no network
# namespace can be had (scripts/bench-scale fails instead under CI=true).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
program=$1 sim=$2 tool=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! unshare -rn true 2>/dev/null; then
    echo "no network namespace can be made (root or user namespaces needed)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

# Refusals: the checks come before the simulator starts or anything is sent.
here=$(stat -L -c %i /proc/self/ns/net)
refuses() {  # WHY COMMAND...
    local why=$1 out status
    shift
    out=$("$@" "$program" networks --sim "$sim" --tool "$tool" --networks 1 --wait 100 2>&1)
    status=$?
    [ "$status" = 3 ] && grep -q "refusing to broadcast: $why" <<<"$out" ||
        fail "not refused ($why): status $status: $out"
}
refuses "QM_NETNS_OUTER" env -u QM_NETNS_OUTER
refuses "still in the starting network namespace" env QM_NETNS_OUTER="$here"
refuses "the layout's devices are missing" unshare -rn env QM_NETNS_OUTER="$here"
refuses "foreign interface" unshare -rn env QM_NETNS_OUTER="$here" \
    sh -c 'ip link add qmveth0 type veth peer name qmveth1 && ip link add other0 type veth peer name other1 && exec "$@"' sh

out=$("$root/scripts/bench-scale" --quick --program "$program" --sim "$sim" --tool "$tool" 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "scripts/bench-scale --quick: status $status"
grep -q '^Machine: .* cores, .* memory, Linux ' <<<"$out" || fail "no machine line"
# Units 1 and 10: calls made, none failed, the simulator's memory read.
for n in 1 10; do
    grep -Eq "^\| $n \| [1-9][0-9]* \| [1-9][0-9]* \| [1-9][0-9]* \| 0 \| [0-9.]+ us \| [0-9.]+ MiB \| [0-9.]+ MiB \| [0-9.]+ MiB \|$" \
        <<<"$out" || fail "no sane row for $n units"
done
# The lab of 50, 0 or 5 silent, read by 1 and 8 threads: every answering
# unit answered, every silent one timed out, nothing else.
for t in 1 8; do
    grep -Eq "^\| 50 \| 0 \| $t \| 10 \| [0-9]+ ms \| 0 ms \| 500 \| 0 \| 0 \|$" <<<"$out" ||
        fail "no sane lab row for 0 silent units and $t threads"
    grep -Eq "^\| 50 \| 5 \| $t \| 1 \| [0-9]+ ms \| [0-9]+ ms \| 45 \| 5 \| 0 \|$" <<<"$out" ||
        fail "no sane lab row for 5 silent units and $t threads"
done
grep -Eq "^target: a round of 50 units, 5 silent, 8 threads: [0-9]+ ms <= 330 ms \(one wait and a tenth\) (met|MISSED)$" \
    <<<"$out" || fail "no lab target line"
# The connects: exchanges made, none failed, TIME_WAIT sockets counted.
grep -Eq "^\| 50 \| 4 \| [0-9]+ s \| [1-9][0-9]* \| [1-9][0-9]* \| [0-9]+ \| 0 \| [0-9]+ \([0-9]+ before\) \| [0-9]+ \| [0-9]+ [0-9]+ \|$" \
    <<<"$out" || fail "no sane connects row"
# One network: found, not found, the scan's one unit; times in ms.
for row in 'the unit of the last network \| found' 'a MAC no unit has \| -1008' 'scan` \| 1 found'; do
    grep -Eq "^\| 1 \| .*$row \| [0-9]+ ms \| [0-9]+ ms \| [-+][0-9]+ ms \|$" <<<"$out" || fail "no row: $row"
done
[ "$failures" = 0 ] && echo "scale: all checks passed"
[ "$failures" = 0 ]
