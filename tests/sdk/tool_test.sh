#!/usr/bin/env bash
# tool_test.sh WINE EXE BITS WORK: qm5xxx.exe under Wine, held to
# the checks of tests/tools/tool_checks.sh that the Linux tool passes (its
# version, its command line, its results and their JSON against simulated
# units, --trace, watch with a CSV file), and to Ctrl-C, which reaches a
# Windows program as a console control event.  Discovery and the tool's
# other network-wide commands are not among them.
#
# Run by CTest (tests/sdk/CMakeLists.txt) through scripts/lib/wine-run.sh
# --host, inside the run's network namespace and Wine prefix, beside the
# simulator whose control port is QM_SIM_CONTROL (ADDRESS:PORT): the units
# are added at 127.91.BITS.x and a dio unit at 127.0.0.1 (localhost), and
# removed again at the end.  WORK is emptied first.  Every run of the tool
# is bounded.  Prints a line per check and "N passed, M failed".
set -uo pipefail
WINE=$1 EXE=$2 BITS=$3 work=$4
here="$(cd "$(dirname "$0")" && pwd)"
VERSION=$(sed -n 's/^project(qm5xxx VERSION \([0-9][0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
source "$here/../tools/lib.sh"
source "$here/../tools/tool_checks.sh"
rm -rf "$work"; mkdir -p "$work"
work=$(cd "$work" && pwd) EXE=$(realpath "$EXE")
cd "$work" || exit 1

# The tool as the checks run it: one command, the output with the line
# ends of this side; stdout and stderr stay one stream where the caller
# made them one.
QM=$work/qm5xxx
cat >"$QM" <<EOF
#!/usr/bin/env bash
out=\$(mktemp -p "$work") err=\$(mktemp -p "$work")
if [ /proc/self/fd/1 -ef /proc/self/fd/2 ]; then
    timeout -k 10 120 "$WINE" "$EXE" "\$@" >"\$out" 2>&1; st=\$?
else
    timeout -k 10 120 "$WINE" "$EXE" "\$@" >"\$out" 2>"\$err"; st=\$?
fi
tr -d '\r' <"\$out"; tr -d '\r' <"\$err" >&2
rm -f "\$out" "\$err"
exit \$st
EOF
chmod +x "$QM"

# simctl COMMAND...: one line to the simulator's control port, its reply.
simctl() {
    local reply
    exec 3<>"/dev/tcp/${QM_SIM_CONTROL%:*}/${QM_SIM_CONTROL##*:}" || return 1
    printf '%s\n' "$*" >&3
    read -r -t 5 reply <&3 || reply="error no answer"
    exec 3<&-
    printf '%s\n' "$reply"
}

net=127.91.$BITS
DIO=$net.10 AI=$net.11 DIO2=$net.12 PINS=$net.13 AO=$net.14 LINK=$net.15 NONE=$net.1
DIO_FIRMWARE=LAB-DIO-2.04  # the control port takes no blanks in a value
added=()
for unit_line in "dio $DIO di=5 firmware=$DIO_FIRMWARE" "ai $AI all=const:1000 ch2=const:-2000" "dio $DIO2" \
                 "5x60 $PINS di1=1" "ao $AO out1=100" "link $LINK input=85 type=7" "dio 127.0.0.1 di=1"; do
    reply=$(simctl unit $unit_line)
    if [[ $reply == ok* ]]; then added+=("$(cut -d' ' -f2 <<<"$unit_line")")
    else fail "simulator: unit $unit_line: $reply"; fi
done

tool_version_checks "$VERSION"
tool_command_line_checks
tool_unit_checks

# Ctrl-C (SIGINT to the program under Wine, which Wine hands to the
# console's control handlers) ends an endless watch with one summary and
# exit status 0, and nothing on stderr but the notes of reads that took
# longer than the period (which a busy machine makes); during a read that
# waits 30 s for a silent unit, at once (a read that waited its time out
# would end 30 s after the tool started, however busy the machine).
interrupt_after() {  # SECONDS ARGS...: the tool, sent Ctrl-C after SECONDS
    local seconds=$1
    shift
    timeout -k 10 --preserve-status -s INT "$seconds" "$WINE" "$EXE" "$@" >"$work/int.out" 2>"$work/int.err"
}
interrupt_after 3 ai watch "$AI" -i 100 -c 1; st=$?
expect "watch ends on Ctrl-C with status 0" "$st" 0 "$(text_of "$work/int.out" | tail -1)" \
    "^[0-9]+ reads, 0 failed.*\(ended by Ctrl-C\)$"
expect "watch after Ctrl-C: nothing on stderr" 0 0 \
    "$(text_of "$work/int.err" | grep -Ev '^qm5xxx: read [0-9]+ took [0-9]+ ms, longer than the 100 ms period$')" "^$"
interrupt_after 3 --json ai watch "$AI" -i 100 -c 1; st=$?
expect "watch --json ends on Ctrl-C" "$st" 0 "$(text_of "$work/int.out" | tail -1)" '"interrupted":true.*"ok":true'
simctl fault "$AI" 14001 silent count=0 >/dev/null
started=$(date +%s%N)
interrupt_after 3 ai watch "$AI" -c 1 --wait 30000; st=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$st" = 0 ] && [ "$took" -lt 20000 ]; then pass "Ctrl-C ends a read of a silent unit at once ($took ms in all)"
else fail "Ctrl-C during a silent read: status $st after $took ms: $(text_of "$work/int.out")"; fi
simctl clear-faults >/dev/null

for address in "${added[@]}"; do simctl remove "$address" >/dev/null; done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
