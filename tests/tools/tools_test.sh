#!/usr/bin/env bash
# tools_test.sh QM SIM VERSION: checks the qm5xxx tool and the simulator
# program as a user runs them.  All of it runs inside a private network
# namespace (veth pair, 10.77.9.0/24, and loopback): nothing is sent on this
# machine's own networks, name lookups included; without a namespace the
# test is skipped (and fails under CI=true).
set -uo pipefail
QM=$1 SIM=$2 VERSION=$3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tool_checks.sh"
in_namespace 220 "$0" "$@"

# ------------------------------------------------ inside the namespace
work=$(mktemp -d)
SIM_PID=""
cleanup() {
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

# ------------------------------------------- before any network is up

# With loopback alone the library cannot open; the tool says why in plain
# words and how to get an interface.
ip link set lo up
out=$("$QM" dio get-di 127.0.0.1 2>&1); st=$?
expect "loopback only: no-interface explained" "$st" 1 "$out" "no-interface \(-14\)"
expect "loopback only: the way out named" 0 0 "$out" "network interface besides loopback, even for units on 127.x.*scripts/demo"
out=$("$QM" --json dio get-di 127.0.0.1 2>&1); st=$?
expect "loopback only: --json has the hint" "$st" 1 "$out" '"code":-14,.*"hint":"The library needs a network interface besides loopback'

# Versions: the first line names the program and the project's version.
tool_version_checks "$VERSION"
out=$("$SIM" --version 2>&1); st=$?
expect "qm5xxx-sim --version" "$st" 0 "$(head -1 <<<"$out")" "^qm5xxx-sim $VERSION$"

# Lab files with one fault each: exit status 2, and the message names the
# file, the unit and the field.
while IFS='|' read -r name body pattern; do
    printf '%s\n' "$body" > "$work/$name.json"
    out=$("$SIM" --config "$work/$name.json" --check 2>&1); st=$?
    expect "lab file: $name" "$st" 2 "$out" "$work/$name.json: .*$pattern"
done <<'CASES'
bad-json|{"units": [ {"kind": "dio", } ]}|not valid JSON: .*line 1.*\(in unit 1\)
not-object|[1, 2]|expected an object
no-units|{"control": "127.0.0.1:1"}|field 'units' is missing
unknown-top|{"units": [], "unit": []}|field 'unit' is not known
no-kind|{"units": [{"address": "127.77.9.1"}]}|unit 1: field 'kind' is missing
bad-kind|{"units": [{"kind": "dioo", "address": "127.77.9.1"}]}|unit 1 \(dioo at 127.77.9.1\): field 'kind': unknown unit kind 'dioo' \(known kinds: .*dio
bad-address|{"units": [{"kind": "dio", "address": "127.77.9"}]}|field 'address': not a dotted-quad
any-address|{"units": [{"kind": "dio", "address": "0.0.0.0"}]}|unit 1 \(dio at 0.0.0.0\): field 'address': 0.0.0.0 cannot be a unit's address
this-host|{"units": [{"kind": "dio", "address": "0.1.2.3"}]}|field 'address': 0.1.2.3 cannot be a unit's address
broadcast|{"units": [{"kind": "dio", "address": "255.255.255.255"}]}|field 'address': 255.255.255.255 cannot be a unit's address
multicast|{"units": [{"kind": "dio", "address": "224.0.0.1"}]}|field 'address': 224.0.0.1 cannot be a unit's address
twice|{"units": [{"kind": "dio", "address": "127.77.9.1"}, {"kind": "dio", "address": "127.77.9.1"}]}|unit 2 \(dio at 127.77.9.1\): field 'address': used by an earlier unit
bad-mac|{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-11-22-33-44"}]}|field 'mac': expected six hexadecimal pairs
short-pair|{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-11-22-33-44-5"}]}|field 'mac'
same-mac|{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-20-4A-00-00-01"}, {"kind": "ai", "address": "127.77.9.2", "mac": "00-20-4a-00-00-01"}]}|unit 2 \(ai at 127.77.9.2\): field 'mac': 00-20-4A-00-00-01 is also the MAC address of unit 1 \(dio at 127.77.9.1\)
same-made-mac|{"units": [{"kind": "dio", "address": "127.77.9.1"}, {"kind": "dio", "address": "127.78.77.9", "mac": "00-20-4A-4D-09-01"}]}|unit 2 .*field 'mac': 00-20-4A-4D-09-01 is also the MAC address of unit 1
bad-option|{"units": [{"kind": "dio", "address": "127.77.9.1"}, {"kind": "dio", "address": "127.77.9.2", "di": 256}]}|unit 2 \(dio at 127.77.9.2\): field 'di': input must be 0 to 255
huge-number|{"units": [{"kind": "dio", "address": "127.77.9.1", "di": 1e400}]}|unit 1: field 'di': a number too large to be read
null-value|{"units": [{"kind": "dio", "address": "127.77.9.1", "di": null}]}|field 'di': expected a text, a number
fraction|{"units": [{"kind": "dio", "address": "127.77.9.1", "di": 1.5}]}|field 'di': input must be 0 to 255
unknown-option|{"units": [{"kind": "dio", "address": "127.77.9.1", "colour": "red"}]}|field 'colour': .*no option 'colour'
object-value|{"units": [{"kind": "dio", "address": "127.77.9.1", "di": {"v": 1}}]}|field 'di': expected a text, a number
name-number|{"units": [{"kind": "dio", "address": "127.77.9.1", "name": 5}]}|unit 1 \(dio at 127.77.9.1\): field 'name': expected a text
control-no-port|{"control": "127.0.0.1", "units": []}|field 'control': '127.0.0.1' has no port
control-big-port|{"control": "127.0.0.1:99999", "units": []}|field 'control': the port '99999' is not a number 1 to 65535
control-no-text|{"control": 14999, "units": []}|field 'control': expected "ADDRESS:PORT"
control-anywhere|{"control": "0.0.0.0:14999", "units": []}|field 'control': 0.0.0.0 is not a loopback address: .*give --control-any
CASES

# A good lab: options given as numbers, booleans, texts, a whole number
# written with an exponent; mac in lower case is taken in upper case, and
# either separator goes between the pairs.
printf '{"units": [{"kind": "dio", "address": "127.77.9.1", "mac": "00-20-4a-77-09-01", "di": 7, "do": true},
                   {"kind": "dio", "address": "127.77.9.2", "firmware": "LAB FIRMWARE", "di": 1e2},
                   {"kind": "dio", "address": "127.77.9.3", "mac": "00-20-4A:77-09:03"}]}\n' > "$work/good.json"
out=$("$SIM" --config "$work/good.json" --check 2>&1); st=$?
expect "lab file: good one" "$st" 0 "$out" "unit dio at 127.77.9.1 \(MAC 00-20-4A-77-09-01\)"
expect "lab file: mixed separators" 0 0 "$out" "unit dio at 127.77.9.3 \(MAC 00-20-4A:77-09:03\)"
out=$("$SIM" --config "$(dirname "$0")/../../examples/lab.json" --check 2>&1); st=$?
expect "lab file: the example" "$st" 0 "$out" "all good"

# The simulator's command line: exit status 2 and the source of the mistake.
# A lab file is read only from a regular file: a FIFO with no writer, a
# device or a file that cannot be read is named, at once.
printf '{"control": "127.0.0.1", "units": [{"kind": "dio", "address": "127.77.9.1"}]}\n' > "$work/control.json"
mkfifo "$work/fifo.json"
while IFS='|' read -r args pattern; do
    # shellcheck disable=SC2086
    out=$(timeout 10 "$SIM" $args 2>&1); st=$?
    expect "qm5xxx-sim $args" "$st" 2 "$out" "$pattern"
done <<CASES
--unit dio@127.77.9.1 --control 127.0.0.1:70000|--control: the port '70000' is not a number 1 to 65535
--unit dio@127.77.9.1 --control 127.0.0.1:abc|--control: the port 'abc'
--unit dio@127.77.9.1 --control 127.0.0.1|--control: '127.0.0.1' has no port
--config $work/control.json|$work/control.json: field 'control': '127.0.0.1' has no port
--config $work/no-such-file.json|--config: File does not exist
--config $work/fifo.json|$work/fifo.json: not a regular file
--config /dev/zero|/dev/zero: not a regular file
--config /proc/self/mem|/proc/self/mem: cannot be read: Input/output error
--unit dio@127.77.9.1 --control 10.77.9.1:0|--control: 10.77.9.1 is not a loopback address: the control port takes commands from anyone who reaches it; give --control-any
--unit dio@0.0.0.0|--unit dio@0.0.0.0: 0.0.0.0 cannot be a unit's address
--unit dio@127.77.9.1,mac=00-20-4A-00-00-09 --unit dio@127.77.9.2,mac=00:20:4a:00:00:09|--unit dio@127.77.9.2.*is also the MAC address of --unit dio@127.77.9.1
--unit dio@127.77.9.1,mac=00-20-4A-00-00|--unit dio@127.77.9.1,mac=00-20-4A-00-00: mac: expected six hexadecimal pairs
--bogus|unknown option '--bogus'
CASES

# Elsewhere than loopback when asked for, with a warning.
out=$("$SIM" --unit dio@127.77.9.1 --control 0.0.0.0:0 --control-any --check 2>&1); st=$?
expect "qm5xxx-sim --control 0.0.0.0:0 --control-any" "$st" 0 "$out" \
    "warning: the control port listens on 0.0.0.0:0, not on loopback: anyone who reaches it"

tool_command_line_checks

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

# ------------------------------------------------ the lab network
ip link add qt0 type veth peer name qt1 && ip link set qt0 up && ip link set qt1 up
for a in 1 10 11 12 13 14 15; do ip addr add "10.77.9.$a/24" brd + dev qt0; done
cat > "$work/lab.json" <<'LAB'
{ "control": "127.0.0.1:0",
  "units": [
    { "kind": "dio", "address": "10.77.9.10", "mac": "00-20-4A-77-09-0A", "di": 5, "firmware": "LAB DIO 2.04" },
    { "kind": "ai", "address": "10.77.9.11", "mac": "00-20-4A-77-09-0B", "all": "const:1000", "ch2": "const:-2000" },
    { "kind": "dio", "address": "10.77.9.12", "mac": "00:20:4A:77:09:0C" },
    { "kind": "5x60", "address": "10.77.9.13", "mac": "00-20-4A-77-09-0D", "di1": 1 },
    { "kind": "ao", "address": "10.77.9.14", "mac": "00-20-4A-77-09-0E", "out1": 100 },
    { "kind": "link", "address": "10.77.9.15", "mac": "00-20-4A-77-09-0F", "input": 85, "type": 7 },
    { "kind": "dio", "address": "127.0.0.1", "mac": "00-20-4A-77-09-10", "di": 1 }
] }
LAB
"$SIM" --config "$work/lab.json" >"$work/sim.log" 2>&1 &
SIM_PID=$!
CONTROL=$(sim_ready "$work/sim.log" 5) && [ -n "$CONTROL" ] ||
    { cat "$work/sim.log"; echo "FAIL simulator did not start"; exit 1; }

# --check opens no port: the lab that runs checks as good, and a lab with a
# mistake is still found out.
out=$("$SIM" --config "$work/lab.json" --check 2>&1); st=$?
expect "--check while the lab runs" "$st" 0 "$out" "7 unit\(s\), all good"
out=$("$SIM" --help 2>&1); st=$?
expect "qm5xxx-sim --help lists the fault kinds" "$st" 0 "$(flat "$out")" "\|  silent +read the command, never answer\|.*\|  hangup +accept"

simctl() {
    local reply
    exec 3<>/dev/tcp/${CONTROL%:*}/${CONTROL##*:} || return 1
    printf '%s\n' "$*" >&3
    read -r -t 5 reply <&3 || reply="error no answer"
    exec 3<&-
    printf '%s\n' "$reply"
}
# connections PORT ADDRESS: how many connections the simulator saw there.
connections() { exec 3<>/dev/tcp/${CONTROL%:*}/${CONTROL##*:}; printf 'records %s\n' "$1" >&3
    local n line count=0; read -r -t 5 _ n <&3
    for ((i = 0; i < n; i++)); do read -r -t 5 line <&3; [[ $line == "$2 "* ]] && count=$((count + 1)); done
    exec 3<&-; echo "$count"; }

# The control port lists its commands, and names them for an unknown one.
exec 3<>/dev/tcp/${CONTROL%:*}/${CONTROL##*:}; printf 'help\n' >&3; read -r -t 5 first <&3
help_lines=$(for ((i = 0; i < ${first#lines }; i++)); do read -r -t 5 line <&3; echo "$line"; done); exec 3<&-
expect "control port: help is a block" 0 0 "$first" "^lines [0-9]+$"
expect "control port: help names the commands" 0 0 "$help_lines" "^fault ADDRESS PORT KIND"
expect "control port: help lists the fault kinds" 0 0 "$(flat "$help_lines")" "\|silent  -  read the command, never answer\|.*\|hangup  -  "
expect "control port: the block has the lines it says" 0 0 "$(wc -l <<<"$help_lines")" "^ *${first#lines }$"
expect "control port: an unknown fault names the kinds" 0 0 "$(simctl fault 10.77.9.12 14001 bogus)" \
    "^error unknown fault 'bogus' \(kinds: none, silent, close, .*, hangup\)$"
expect "control port: a value is one line" 0 0 "$(simctl get 10.77.9.12 di)" "^ok [0-9]+$"
expect "control port: unknown command" 0 0 "$(simctl frobnicate)" "^error unknown command 'frobnicate' \(commands: unit, remove, .*help\)$"
expect "control port: a MAC address is checked" 0 0 "$(simctl set 10.77.9.12 mac=zz)" "^error mac: expected six hexadecimal pairs"
expect "control port: a unit's MAC address is checked" 0 0 "$(simctl unit dio 10.77.9.99 mac=00-20-4A)" "^error .*mac: expected six"

# The checks of the tool that hold on every platform, against the lab's units.
DIO=10.77.9.10 AI=10.77.9.11 DIO2=10.77.9.12 PINS=10.77.9.13 AO=10.77.9.14 LINK=10.77.9.15 NONE=10.77.9.1
DIO_FIRMWARE="LAB DIO 2.04"
tool_unit_checks

# scan: every unit once, with its MAC address, its firmware text and a count.
out=$("$QM" scan --wait 400 2>"$work/progress"); st=$?
expect "scan lists the units" "$st" 0 "$out" "6 units found on 1 network"
for row in "00-20-4A-77-09-0A  10.77.9.10" "00-20-4A-77-09-0B  10.77.9.11" "00-20-4A-77-09-0C  10.77.9.12"; do
    grep -qF "$row" <<<"$out" && pass "scan row $row" || fail "scan row $row missing: $out"
done
expect "scan shows the firmware text" 0 0 "$out" '^00-20-4A-77-09-0A  10.77.9.10 .*"LAB DIO 2.04 *"$'
expect "scan shows its progress" 0 0 "$(cat "$work/progress")" "scanning network 1/1 \(10.77.9.255\)"
out=$("$QM" --json scan --wait 300); st=$?
expect "scan --json" "$st" 0 "$out" '"count":6,.*"ok":true,"units":\[\{"address":"10.77.9.10","firmware":"LAB DIO 2.04 *",'

# The units found are asked for their firmware text side by side: three
# whose controllers are silent cost one wait together (one after another
# they would cost three, 6000 ms, after the network's 2110), and each shows
# its time-out.
for unit in 10.77.9.10 10.77.9.12 10.77.9.14; do simctl fault $unit 14001 silent count=0 >/dev/null; done
started=$(date +%s%N)
out=$("$QM" scan --wait 2000 -q 2>&1); st=$?
took=$((($(date +%s%N) - started) / 1000000))
expect "scan with three silent controllers" "$st" 0 "$out" "6 units found on 1 network"
expect "scan: a silent controller's row" 0 0 "$out" '^00-20-4A-77-09-0C  10.77.9.12 .*- \(recv-timeout\)$'
expect "scan: the other units' firmware" 0 0 "$out" '^00-20-4A-77-09-0B  10.77.9.11 .*"'
[ "$took" -lt 6500 ] && pass "scan: three silent controllers cost one wait (${took} ms)" ||
    fail "scan: three silent controllers took ${took} ms, one wait after the network's would be about 4100"
simctl clear-faults >/dev/null

# A datagram of the wrong size is passed over as the search by MAC address
# passes it over: the unit's reply after it is still taken, every unit is
# listed, and scan notes it.
expect "simulator takes a fault" 0 0 "$(simctl fault 10.77.9.12 30718 custom \
    hex=$(printf '00%.0s' $(seq 53))00204A77090C sizes=29,30)" "^ok"
out=$("$QM" scan --wait 300 -q --no-firmware 2>&1); st=$?
expect "scan after a short reply: every unit" "$st" 0 "$out" "6 units found on 1 network"
expect "scan after a short reply: the note" 0 0 "$out" "note: network 10.77.9.255: 1 datagram of another length passed over"

# discover takes a MAC address in lower case, as ip link prints it.
out=$("$QM" discover 00:20:4a:77:09:0b 2>&1); st=$?
expect "discover with a lower-case MAC" "$st" 0 "$out" "^10.77.9.11$"

# The interval is the period: reads start every 300 ms although each
# takes over 120 (two exchanges of 60 ms); a read longer than the period
# is said to be one.  Each read's start is its time less its "ms": a read
# starts 300 ms after the one before, or at its end when that took longer
# (as a busy machine may make it), never earlier, and on average within
# 60 ms of that; counted from each read's end instead, the reads would
# start at least 120 ms later than that every time.
simctl fault 10.77.9.11 14001 delay delay=60 count=0 >/dev/null
out=$("$QM" --json ai watch 10.77.9.11 -n 5 -i 300 -c 1 2>&1); st=$?
excess=$(grep -E '^\{"channels"' <<<"$out" | sed -E 's/.*"ms":([0-9]+).*"time":"[^T]*T(..):(..):([0-9.]+)Z".*/\1 \2 \3 \4/' |
         awk '{ end = ($2 * 3600 + $3 * 60 + $4) * 1000; start = end - $1
                if (NR > 1) { due = ms > 300 ? ms : 300; printf "%d ", start - last - due }
                last = start; ms = $1 }')
verdict=$(awk '{ s = 0; early = 0; for (i = 1; i <= NF; i++) { s += $i; if ($i < -50) early = 1 }
                 print (NF == 4 && !early && s / NF < 60) ? "on time" : "off" }' <<<"$excess")
if [ "$st" = 0 ] && [ "$verdict" = "on time" ]; then pass "watch: reads 300 ms apart (ms past each due start: $excess)"
else fail "watch: reads not 300 ms apart (ms past each due start: $excess, status $st): $out"; fi
out=$("$QM" ai watch 10.77.9.11 -n 2 -i 50 -c 1 2>&1); st=$?
expect "watch: a read longer than the period is reported" "$st" 0 "$out" "read 1 took [0-9]+ ms, longer than the 50 ms period"
expect "watch: and counted in the summary" 0 0 "$(tail -1 <<<"$out")" "2 longer than the period"
simctl clear-faults >/dev/null

# Ctrl-C ends an endless watch cleanly: one summary, exit status 0 after
# the unit recovered from a refused read.
simctl fault 10.77.9.11 14001 refuse >/dev/null
before=$(connections 14001 10.77.9.11)
"$QM" ai watch 10.77.9.11 -i 100 -c 1 >"$work/int.out" 2>"$work/int.err" &
watch_pid=$!
# Until the refused read and a good one after it are done: the unit has
# seen the connection of a third read.
wait_until 10 eval '[ "$(connections 14001 10.77.9.11)" -ge $((before + 3)) ]' ||
    fail "watch: no reads after the refused one: $(cat "$work/int.out")"
kill -INT "$watch_pid"
wait_until 5 eval '! kill -0 "$watch_pid" 2>/dev/null'
if kill -0 "$watch_pid" 2>/dev/null; then kill "$watch_pid"; fail "watch did not end on SIGINT"; fi
wait "$watch_pid"; st=$?
expect "watch ends on Ctrl-C with status 0 after a recovery" "$st" 0 "$(cat "$work/int.out")" "refused \(-1009\)"
expect "watch after Ctrl-C: one summary, last" 0 0 "$(tail -1 "$work/int.out")" "^[0-9]+ reads, 1 failed.*\(ended by Ctrl-C\)$"
expect "watch after Ctrl-C: no stale failure" 0 0 "$(cat "$work/int.err")" "^$"
"$QM" --json ai watch 10.77.9.11 -i 100 -c 1 >"$work/int.json" 2>&1 &
watch_pid=$!
wait_until 10 lines "$work/int.json" 1
kill -INT "$watch_pid"; wait "$watch_pid"; st=$?
expect "watch --json ends on Ctrl-C" "$st" 0 "$(tail -1 "$work/int.json")" '"interrupted":true.*"ok":true'
# Ctrl-C during a read that waits for a silent unit ends it at once.
simctl fault 10.77.9.11 14001 silent count=0 >/dev/null
before=$(connections 14001 10.77.9.11)
"$QM" ai watch 10.77.9.11 -c 1 >"$work/silent.out" 2>&1 &
watch_pid=$!
# Until the read is under way: the unit has its connection.
wait_until 10 eval '[ "$(connections 14001 10.77.9.11)" -gt "$before" ]'
started=$(date +%s%N)
kill -INT "$watch_pid"; wait "$watch_pid"; st=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$st" = 0 ] && [ "$took" -lt 2500 ]; then pass "Ctrl-C ends a read of a silent unit at once ($took ms)"
else fail "Ctrl-C during a silent read: status $st after $took ms: $(cat "$work/silent.out")"; fi
simctl clear-faults >/dev/null

# dio watch and 5x60 watch: the state, then a line per change.
"$QM" dio watch 10.77.9.12 -n 2 -i 50 >"$work/dio.out" 2>&1 &
watch_pid=$!
wait_until 10 lines "$work/dio.out" 1; simctl set 10.77.9.12 di=1 >/dev/null
wait_until 10 lines "$work/dio.out" 2; simctl set 10.77.9.12 di=0 >/dev/null
wait_until 3 eval '! kill -0 "$watch_pid" 2>/dev/null'
kill -0 "$watch_pid" 2>/dev/null && kill "$watch_pid"
wait "$watch_pid"; st=$?
out=$(cat "$work/dio.out")
expect "dio watch: ends after two changes" "$st" 0 "$out" "2 changes, 0 failed"
expect "dio watch: the lines" 0 0 "$(head -3 <<<"$out" | sed 's/^[0-9T:.Z-]*  //' | tr '\n' '|')" "^input off\|input off -> on\|input on -> off\|$"
"$QM" --json 5x60 watch 10.77.9.13 -n 1 -i 50 >"$work/pins.out" 2>&1 &
watch_pid=$!
wait_until 10 lines "$work/pins.out" 1; simctl set 10.77.9.13 di2=1 >/dev/null
wait_until 3 eval '! kill -0 "$watch_pid" 2>/dev/null'
kill -0 "$watch_pid" 2>/dev/null && kill "$watch_pid"
wait "$watch_pid"; st=$?
out=$(cat "$work/pins.out")
expect "5x60 watch --json: the state" "$st" 0 "$(sed -n 1p <<<"$out")" '"event":"state","inputs":\{"1":1,"2":0\},"mask":1,"ok":true'
expect "5x60 watch --json: the change" 0 0 "$(sed -n 2p <<<"$out")" '"event":"change","inputs":\{"1":1,"2":1\},"mask":3'
expect "5x60 watch --json: the summary" 0 0 "$(tail -1 <<<"$out")" '"changes":1,.*"summary":true'

# A failure of the library: word, number, meaning; exit status 1.
out=$("$QM" dio get-di 10.77.9.1 2>&1); st=$?
expect "failure reported as word and number" "$st" 1 "$out" "\(-[0-9]+\): "
finish
