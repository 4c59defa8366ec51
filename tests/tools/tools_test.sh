#!/usr/bin/env bash
# tools_test.sh QM SIM: checks the qm5xxx tool and the simulator program.
# The part with units runs inside a private network namespace (veth pair,
# 10.77.9.0/24); nothing is sent on this machine's own networks.
set -uo pipefail
QM=$1 SIM=$2
failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
# expect NAME STATUS WANTED-STATUS [OUTPUT PATTERN]
expect() {
    local name=$1 status=$2 wanted=$3 output=${4:-} pattern=${5:-}
    if [ "$status" != "$wanted" ]; then fail "$name: exit status $status, wanted $wanted: $output"; return; fi
    if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$output"; then
        fail "$name: output does not match /$pattern/: $output"; return
    fi
    pass "$name"
}

if [ "${QM_TOOLS_IN_NAMESPACE:-}" != 1 ]; then
    # ------------------------------------------------ no network needed
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    # Lab files with one fault each: the message names the file, the unit
    # and the field.
    while IFS='|' read -r name body pattern; do
        printf '%s\n' "$body" > "$work/$name.json"
        out=$("$SIM" --config "$work/$name.json" --check 2>&1); st=$?
        expect "lab file: $name" "$st" 2 "$out" "$work/$name.json: .*$pattern"
    done <<'CASES'
bad-json|{"units": [ {"kind": "dio", } ]}|not valid JSON: .*line 1
not-object|[1, 2]|expected an object
no-units|{"control": "127.0.0.1:1"}|field 'units' is missing
unknown-top|{"units": [], "unit": []}|field 'unit' is not known
no-kind|{"units": [{"address": "127.77.9.1"}]}|unit 1: field 'kind' is missing
bad-kind|{"units": [{"kind": "dioo", "address": "127.77.9.1"}]}|unit 1 \(dioo at 127.77.9.1\): field 'kind': unknown unit kind 'dioo' \(known kinds: .*dio
bad-address|{"units": [{"kind": "dio", "address": "127.77.9"}]}|field 'address': not a dotted-quad
twice|{"units": [{"kind": "dio", "address": "127.77.9.1"}, {"kind": "dio", "address": "127.77.9.1"}]}|unit 2 \(dio at 127.77.9.1\): field 'address': used by an earlier unit
bad-mac|{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-11-22-33-44"}]}|field 'mac': expected six hexadecimal pairs
mixed-mac|{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-11-22:33-44-55"}]}|field 'mac'
bad-option|{"units": [{"kind": "dio", "address": "127.77.9.1"}, {"kind": "dio", "address": "127.77.9.2", "di": 256}]}|unit 2 \(dio at 127.77.9.2\): field 'di': input must be 0 to 255
unknown-option|{"units": [{"kind": "dio", "address": "127.77.9.1", "colour": "red"}]}|field 'colour': .*no option 'colour'
object-value|{"units": [{"kind": "dio", "address": "127.77.9.1", "di": {"v": 1}}]}|field 'di': expected a text, a number
CASES

    # A good lab: every kind the simulator knows, with options given as
    # numbers, booleans, texts; mac in lower case is taken in upper case.
    printf '{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-20-4a-77-09-01", "di": 7, "do": true},
                       {"kind": "dio", "address": "127.77.9.2", "firmware": "LAB FIRMWARE"}]}\n' > "$work/good.json"
    out=$("$SIM" --config "$work/good.json" --check 2>&1); st=$?
    expect "lab file: good one" "$st" 0 "$out" "unit dio at 127.77.9.1 \(MAC 00-20-4A-77-09-01\)"
    out=$("$SIM" --config "$(dirname "$0")/../../examples/lab.json" --check 2>&1); st=$?
    expect "lab file: the example" "$st" 0 "$out" "all good"

    # Argument errors: exit status 2 and a message naming the fault, as text
    # and as JSON.
    while IFS='|' read -r args pattern; do
        # shellcheck disable=SC2086
        out=$("$QM" $args 2>&1); st=$?
        expect "usage: qm5xxx $args" "$st" 2 "$out" "$pattern"
    done <<'CASES'
ai watch 192.168.0.2x|HOST: '192.168.0.2x' may hold only 0-9, A-F and '.'
ai watch 12345678901234567|must be 1 to 16 characters
ai watch 127.0.0.1 --channels 9|channels
scan --wait 0|wait
--json ai watch abc|"ok":false.*"status":"usage"
nosuch|nosuch
|A subcommand is required
CASES
    out=$("$QM" library port 10002 2>&1); st=$?
    expect "library port: set, then read back" "$st" 0 "$out" "^10002$"
    out=$("$QM" --json library revision 2>&1); st=$?
    expect "library revision with its length" "$st" 0 "$out" '"length":[1-9][0-9]*,"ok":true,"revision":"[^"]+"'
    out=$("$QM" --help 2>&1); st=$?
    expect "qm5xxx --help" "$st" 0 "$out" "Examples: qm5xxx scan"
    out=$("$QM" ai watch --help 2>&1); st=$?
    expect "qm5xxx ai watch --help" "$st" 0 "$out" "Example: qm5xxx ai watch"

    # Every level of the tool has help with an example.
    subcommands() { "$QM" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'; }
    missing=""
    levels=0
    for group in $(subcommands); do
        for words in "$group" $(subcommands "$group" | sed "s/^/$group:/"); do
            # shellcheck disable=SC2086
            "$QM" ${words/:/ } --help 2>&1 | grep -q "Example" || missing+=" '${words/:/ }'"
            levels=$((levels + 1))
        done
    done
    if [ -z "$missing" ] && [ "$levels" -gt 10 ]; then pass "help with an example on all $levels levels"
    else fail "help without an example:$missing ($levels levels)"; fi

    # Every command that takes a HOST checks it before anything is sent,
    # and every one that takes a MAC address checks that.
    unchecked=""
    checked=0
    for group in $(subcommands); do
        leaves=$(subcommands "$group")
        for words in ${leaves:+$(sed "s/^/$group:/" <<<"$leaves")} ${leaves:-$group}; do
            usage=$("$QM" ${words/:/ } --help 2>&1 | grep '^Usage:')
            for kind in HOST MAC; do
                grep -qw "$kind" <<<"$usage" || continue
                # shellcheck disable=SC2086
                out=$("$QM" ${words/:/ } 1.2.x.4 2>&1); st=$?
                if [ "$st" = 2 ] && grep -q "$kind: '1.2.x.4'" <<<"$out"; then checked=$((checked + 1))
                else unchecked+=" '${words/:/ }' ($kind: $st $out)"; fi
            done
        done
    done
    if [ -z "$unchecked" ] && [ "$checked" -gt 15 ]; then pass "HOST and MAC checked by all $checked commands"
    else fail "arguments not checked:$unchecked ($checked checked)"; fi

    # The rest needs a network namespace of our own.
    if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
    if ! "${ns[@]}" true 2>/dev/null; then
        echo "no private network namespace can be made here: the network checks are skipped"
        [ "${CI:-}" = true ] && { echo "FAIL  under CI the network checks must run"; exit 1; }
        [ $failures -eq 0 ] && exit 77
        exit 1
    fi
    QM_TOOLS_IN_NAMESPACE=1 timeout 180 "${ns[@]}" "$0" "$QM" "$SIM"; st=$?
    [ $st -eq 0 ] || failures=$((failures + 1))
    [ $failures -eq 0 ] && echo "all passed"
    exit $((failures > 0))
fi

# ------------------------------------------------ inside the namespace
# A namespace of our own has only lo; refuse if anything else is there.
if ip -o link show | grep -qv ': lo:'; then echo "not a fresh network namespace; refusing" >&2; exit 1; fi
ip link set lo up && ip addr flush dev lo
ip link add qt0 type veth peer name qt1 && ip link set qt0 up && ip link set qt1 up
for a in 1 10 11 12; do ip addr add "10.77.9.$a/24" brd + dev qt0; done
work=$(mktemp -d)
SIM_PID=""
cleanup() {
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
cat > "$work/lab.json" <<'LAB'
{ "control": "10.77.9.1:14998",
  "units": [
    { "kind": "dio", "address": "10.77.9.10", "mac": "00-20-4A-77-09-0A", "di": 5 },
    { "kind": "ai", "address": "10.77.9.11", "mac": "00-20-4A-77-09-0B", "all": "const:1000", "ch2": "const:-2000" },
    { "kind": "dio", "address": "10.77.9.12", "mac": "00:20:4A:77:09:0C" }
] }
LAB
"$SIM" --config "$work/lab.json" >"$work/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q ready "$work/sim.log" && break; sleep 0.05; done
grep -q ready "$work/sim.log" || { cat "$work/sim.log"; echo "FAIL simulator did not start"; exit 1; }

out=$("$QM" dio get-di 10.77.9.10 2>&1); st=$?
expect "lab unit answers with its configured input" "$st" 0 "$out" "^5$"
out=$("$QM" dio get-di 10.77.9.10 --json 2>&1); st=$?
expect "--json after the subcommand" "$st" 0 "$out" '^\{"code":0,"input":5,"ok":true\}$'

# scan: every unit once, with its MAC address and a count.
out=$("$QM" scan --wait 400 2>"$work/progress"); st=$?
expect "scan lists the units" "$st" 0 "$out" "3 units found on 1 network"
for row in "00-20-4A-77-09-0A  10.77.9.10" "00-20-4A-77-09-0B  10.77.9.11" "00-20-4A-77-09-0C  10.77.9.12"; do
    grep -qF "$row" <<<"$out" && pass "scan row $row" || fail "scan row $row missing: $out"
done
expect "scan shows its progress" 0 0 "$(cat "$work/progress")" "scanning network 1/1 \(10.77.9.255\)"
out=$("$QM" --json scan --wait 300); st=$?
expect "scan --json" "$st" 0 "$out" '"count":3.*"ok":true'

# A reply of the wrong size ends a round on that network (the primitive
# releases the socket, and later replies are lost); scan says so and asks
# again, so that every unit is still listed.
simctl() {
    local reply
    exec 3<>/dev/tcp/10.77.9.1/14998 || return 1
    printf '%s\n' "$*" >&3
    read -r -t 5 reply <&3 || reply="error no answer"
    exec 3<&-
    printf '%s\n' "$reply"
}
expect "simulator takes a fault" 0 0 "$(simctl fault 10.77.9.12 30718 custom hex=$(printf '00%.0s' $(seq 29)))" "^ok"
out=$("$QM" scan --wait 300 -q 2>&1); st=$?
expect "scan after a short reply: every unit" "$st" 0 "$out" "3 units found on 1 network"
expect "scan after a short reply: the note" 0 0 "$out" "note: network 10.77.9.255: udp-length \(-510\).*queried again"

# watch: N reads, every one logged with a timestamp; the values as set.
out=$("$QM" ai watch 10.77.9.11 --count 3 --interval 50 --channels 3 --csv "$work/w.csv" 2>&1); st=$?
expect "watch --count 3" "$st" 0 "$out" "ch1=1000 ch2=-2000 ch3=1000"
expect "watch: CSV header" 0 0 "$(head -1 "$work/w.csv")" "^time,status,ch1,ch2,ch3$"
rows=$(grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z,ok,1000,-2000,1000$' "$work/w.csv")
expect "watch: CSV has one row per read" 0 0 "$rows" "^3$"
out=$("$QM" --json ai watch 10.77.9.11 -n 2 -i 0 -c 2); st=$?
expect "watch --json: a line per read and a summary" "$st" 0 "$out" '"values":\[1000,-2000\]'
# A failing read (a digital unit refuses the analog command) is shown, logged
# and gives exit status 1.
out=$("$QM" ai watch 10.77.9.10 -n 1 -c 2 --csv "$work/f.csv" 2>&1); st=$?
expect "watch of a unit that refuses" "$st" 1 "$out" "refused \(-1009\)"
expect "watch: failed read logged" 0 0 "$(tail -1 "$work/f.csv")" ",refused,,$"
# Ctrl-C ends an endless watch cleanly, with exit status 0.
"$QM" --json ai watch 10.77.9.11 -i 100 -c 1 >"$work/int.out" 2>&1 &
watch_pid=$!
sleep 0.6
kill -INT "$watch_pid"
for _ in $(seq 100); do kill -0 "$watch_pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$watch_pid" 2>/dev/null; then kill "$watch_pid"; fail "watch did not end on SIGINT"; fi
wait "$watch_pid"; st=$?
expect "watch ends on Ctrl-C" "$st" 0 "$(tail -1 "$work/int.out")" '"interrupted":true.*"ok":true'

# A failure of the library: word, number, meaning; exit status 1.
out=$("$QM" dio get-di 10.77.9.99 2>&1); st=$?
expect "failure reported as word and number" "$st" 1 "$out" "\(-[0-9]+\): "
exit $((failures > 0))
