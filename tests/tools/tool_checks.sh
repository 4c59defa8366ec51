# Shared by the tools' test scripts (sourced after lib.sh): the checks of
# the qm5xxx tool that hold on every platform, run against a simulator.
# QM is the tool as one command (on Linux the program; for Windows a wrapper
# that runs qm5xxx.exe under Wine); work is a directory to write in.

# tool_version_checks VERSION: the first line of --version names the program
# and the project's version, the second the library's revision.
tool_version_checks() {
    local VERSION=$1 out st
    out=$("$QM" --version 2>&1); st=$?
    expect "qm5xxx --version" "$st" 0 "$(head -1 <<<"$out")" "^qm5xxx $VERSION$"
    expect "qm5xxx --version: the library's revision" 0 0 "$out" "^library QM-5xxx"
    out=$("$QM" --json --version 2>&1); st=$?
    expect "qm5xxx --json --version" "$st" 0 "$out" '^\{"code":0,"library":"QM-5xxx[^"]*","ok":true,"tool":"'"$VERSION"'"\}$'
}

# tool_command_line_checks: what the tool does without a unit.
tool_command_line_checks() {
    local out st args pattern
    # The tool's command line: exit status 2 and a message naming the fault,
    # as text and as JSON; nothing is sent (nothing here needs a name lookup).
    while IFS='|' read -r args pattern; do
        # shellcheck disable=SC2086
        out=$("$QM" $args 2>&1); st=$?
        expect "usage: qm5xxx $args" "$st" 2 "$out" "$pattern"
    done <<'CASES'
dio get-di 999.1.1.1|HOST: '999.1.1.1' is not an IPv4 address: 999 is more than 255
dio get-di 127.0.0.1.5|HOST: '127.0.0.1.5' is not an IPv4 address: it has 5 numbers, an address has four
dio get-di 1..2.3|HOST: '1..2.3' is not an IPv4 address: a number is missing
dio get-di 12345678901234567|HOST: '12345678901234567' is not an IPv4 address \(four numbers 0 to 255
dio get-di 192.168.0.2_x|HOST: '192.168.0.2_x' is neither an IPv4 address .* nor a host name
ai watch 127.0.0.1 --channels 9|channels: 9 is out of range: give 1 to 8
ai watch 127.0.0.1 --channels 0x10|channels: 16 is out of range: give 1 to 8
ai watch 127.0.0.1 -i 1e3|interval: '1e3' is not a whole number
scan --wait 0|wait: 0 is out of range: give 1 to 60000
link output 127.0.0.1 300|VALUE: 300 is out of range: give 0 to 127
link output 127.0.0.1 -1|VALUE: -1 is out of range: give 0 to 127
link inout 127.0.0.1 0x80|VALUE: 128 is out of range: give 0 to 127
link raw 127.0.0.1 255|VALUE: 255 is out of range: give 0 to 127
ai set-cyclic 127.0.0.1 17 3|FIRST: 17 is out of range: give 0 to 15
ai set-cyclic 127.0.0.1 1 33|SECOND: 33 is out of range: give 0 to 15
ao set 127.0.0.1 1 4096|VALUE: 4096 is out of range: give -2048 to 4095
ao set-all 127.0.0.1 1 -2049|VALUES: -2049 is out of range: give -2048 to 4095
dio set-do 127.0.0.1 maybe|STATE: 'maybe' is not a state: give on, off, 1 or 0
discover 00-20-4A-77-09|MAC: '00-20-4A-77-09' is not a MAC address
ai get 127.0.0.1 1 --offset-binary --twos-complement|excludes
--bogus|unknown option '--bogus'
dio get-di 127.0.0.1 --bogus=1|unknown option '--bogus'
dio get-di 127.0.0.1 extra|unexpected argument 'extra'
dio get-di 127.0.0.1 --jsno|unknown option '--jsno'; did you mean '--json'\?
dio get-di 127.0.0.1 --wiat 100|unknown option '--wiat'; did you mean '--wait'\?
dio get-dii 127.0.0.1|'get-dii' is not a command of qm5xxx dio \(commands: .*\); did you mean 'get-di'\?
sacn|'sacn' is not a command of qm5xxx .*; did you mean 'scan'\?
dio get-di 127.0.0.1 --wait 0|wait: 0 is out of range: give 1 to 60000
ao set-all 127.0.0.1 1 2 3 4 5|^qm5xxx: VALUES: at most 4 values, 5 given$
nosuch|'nosuch' is not a command of qm5xxx
|'qm5xxx' needs a command: scan, info, .*dio, 5x60, link, ai, ao
ai|'qm5xxx ai' needs a command: .*get, get-all, watch$
dio get-di|HOST is required
CASES
    out=$("$QM" --json dio get-di 999.1.1.1 2>&1); st=$?
    expect "usage error as JSON carries the code" "$st" 2 "$out" \
        '^\{"code":-1005,"meaning":"wrong command line: nothing was sent","message":"HOST: .*","ok":false,"status":"usage"\}$'
    out=$("$QM" --json --bogus 2>&1); st=$?
    expect "unknown option as JSON" "$st" 2 "$out" '"code":-1005,.*"message":"unknown option '"'"'--bogus'"'"'"'

    out=$("$QM" library port 10002 2>&1); st=$?
    expect "library port: set, then read back" "$st" 0 "$out" "^10002$"
    out=$("$QM" --json library revision 2>&1); st=$?
    expect "library revision with its length" "$st" 0 "$out" '"length":[1-9][0-9]*,"ok":true,"revision":"[^"]+"'
    out=$("$QM" --help 2>&1); st=$?
    expect "qm5xxx --help" "$st" 0 "$out" "Examples: qm5xxx scan"
    out=$("$QM" ai watch --help 2>&1); st=$?
    expect "qm5xxx ai watch --help" "$st" 0 "$out" "Example: qm5xxx ai watch"
}

# text_of FILE: a text file the tool wrote, with the line ends of this side
# (on Windows they are CR LF).
text_of() { tr -d '\r' <"$1"; }

# decimal_with_zeros ADDRESS: the address with each number written with
# three digits (10.77.9.10 is 010.077.009.010).
decimal_with_zeros() {
    local IFS=. part out=""
    for part in $1; do out+=$(printf '%03d.' "$part"); done
    echo "${out%.}"
}

# tool_unit_checks: the tool against the simulator's units, addressed by
#   DIO   dio, di=5, firmware DIO_FIRMWARE       DIO2  dio
#   AI    ai, all const:1000, ch2 const:-2000    PINS  5x60, di1=1
#   AO    ao, out1=100                           LINK  link, input=85 type=7
#   NONE  an address where nothing listens (a connection there is refused)
# and a dio unit with di=1 at 127.0.0.1 (localhost); simctl COMMAND... sends
# one command to the simulator's control port.
tool_unit_checks() {
    local out st name cmd args step trace rows
    # Host texts: leading zeros are decimal; a host name is looked up by the
    # tool (localhost, in lower case); a name that is not known is a wrong
    # command line.
    out=$("$QM" dio get-di "$(decimal_with_zeros "$DIO")" 2>&1); st=$?
    expect "host with leading zeros is decimal" "$st" 0 "$out" "^5 \(0x05\)$"
    out=$("$QM" dio get-di localhost 2>&1); st=$?
    expect "host name looked up by the tool" "$st" 0 "$out" "^on$"
    for name in ABC 192.168.0.2x; do
        out=$("$QM" dio get-di "$name" 2>&1); st=$?
        expect "unknown host name $name" "$st" 2 "$out" "HOST: no host named '$name' is known"
    done

    # Values as words; 5x60 inputs by name, the mask under --json.
    out=$("$QM" dio get-di "$DIO" 2>&1); st=$?
    expect "dio input byte" "$st" 0 "$out" "^5 \(0x05\)$"
    out=$("$QM" dio get-di "$DIO" --json 2>&1); st=$?
    expect "--json after the subcommand" "$st" 0 "$out" '^\{"code":0,"input":5,"ok":true\}$'
    out=$("$QM" dio set-do "$DIO2" on 2>&1); st=$?
    expect "dio set-do on" "$st" 0 "$out" "^output set on$"
    out=$("$QM" dio get-do "$DIO2" 2>&1); st=$?
    expect "dio get-do in words" "$st" 0 "$out" "^on$"
    out=$("$QM" 5x60 set-do "$PINS" ON 2>&1); st=$?
    expect "5x60 set-do ON" "$st" 0 "$out" "^output set on$"
    out=$("$QM" 5x60 get-do "$PINS" 2>&1); st=$?
    expect "5x60 get-do in words" "$st" 0 "$out" "^on$"
    out=$("$QM" 5x60 get-di "$PINS" 2>&1); st=$?
    expect "5x60 inputs by name" "$st" 0 "$out" "^input 1 on, input 2 off$"
    out=$("$QM" 5x60 get-di "$PINS" 2 2>&1); st=$?
    expect "5x60 one input by name" "$st" 0 "$out" "^input 2 off$"
    out=$("$QM" --json 5x60 get-di "$PINS" 2>&1); st=$?
    expect "5x60 inputs as JSON with the mask" "$st" 0 "$out" '^\{"code":0,"inputs":\{"1":1,"2":0\},"mask":1,"ok":true\}$'

    # Numbers: decimal with leading zeros, or 0x hexadecimal.
    out=$("$QM" ai set-samples "$AI" 010 2>&1); st=$?
    expect "010 is ten" "$st" 0 "$(simctl get "$AI" samples)" "^ok 10$"
    "$QM" ai set-samples "$AI" 1 >/dev/null
    out=$("$QM" ai set-cyclic "$AI" 15 0x0 2>&1); st=$?
    expect "set-cyclic at the edge of the range" "$st" 0 "$out" "cyclic set to 0xF0"

    # JSON: one shape per kind of result; a failure carries no values.  (Nothing
    # listens on the ports of NONE, so a connection there is refused at once.)
    out=$("$QM" --json ai get-all "$AI" 2 2>&1); st=$?
    expect "ai get-all: channels" "$st" 0 "$out" \
        '^\{"channels":\[\{"channel":1,"value":1000,"word":1000\},\{"channel":2,"value":-2000,"word":63536\}\],"code":0,"coding":"twos-complement","coding_from":"unit","ok":true\}$'
    out=$("$QM" --json ai get "$AI" 2 2>&1); st=$?
    expect "ai get: channels" "$st" 0 "$out" '"channels":\[\{"channel":2,"value":-2000,"word":63536\}\]'
    out=$("$QM" --json ao get-all "$AO" 2 2>&1); st=$?
    expect "ao get-all: channels" "$st" 0 "$out" \
        '^\{"channels":\[\{"channel":1,"value":100,"word":100\},\{"channel":2,"value":0,"word":0\}\],"code":0,"ok":true\}$'
    out=$("$QM" --json ao set "$AO" 2 -1 2>&1); st=$?
    expect "ao set: channels with the code sent" "$st" 0 "$out" '"channels":\[\{"channel":2,"value":-1,"word":4095\}\]'
    out=$("$QM" --json ao get "$AO" 2 2>&1); st=$?
    expect "ao get: channels" "$st" 0 "$out" '^\{"channels":\[\{"channel":2,"value":4095,"word":4095\}\],"code":0,"ok":true\}$'
    out=$("$QM" --json link raw "$LINK" 0x55 2>&1); st=$?
    expect "link raw: count and bytes" "$st" 0 "$out" '^\{"bytes":\[27,[0-9,]+\],"code":0,"count":85,"ok":true\}$'
    out=$("$QM" --json link input "$LINK" 2>&1); st=$?
    expect "link input" "$st" 0 "$out" '^\{"code":0,"input":85,"ok":true,"type_code":7\}$'
    # The code stays the library's -201; the tool names the refusal it saw,
    # with the port of the exchange that was refused last.
    for cmd in "dio get-di" "dio set-do" "ai get-all" "ao get" "5x60 get-di" "link input" "firmware" "info"; do
        args="$NONE" port=14001
        case $cmd in "dio set-do") args+=" 1" ;; "ao get") args+=" 1" ;; 5x60*|link*|info) port=30704 ;; esac
        # shellcheck disable=SC2086
        out=$("$QM" --json $cmd $args 2>&1); st=$?
        expect "--json $cmd failing: no values, the refusal named" "$st" 1 "$out" \
            '^\{"cause":"connection refused by '"${NONE//./\\.}:$port"'","code":-201,"meaning":"[^"]+","ok":false,"status":"send-failed"\}$'
    done
    out=$("$QM" dio get-di "$NONE" 2>&1); st=$?
    expect "a refused connection named as such" "$st" 1 "$out" \
        "^qm5xxx: send-failed \(-201\): connection refused by ${NONE//./\\.}:14001 \(nothing listens on that port\)$"
    out=$("$QM" --trace dio get-di "$NONE" 2>&1); st=$?
    expect "--trace names the refusal" "$st" 1 "$(flat "$out")" \
        "events: connect completed: connection refused by ${NONE//./\\.}:14001.*send of 2 bytes failed: the connection was refused"

    # The analog input coding is asked of the unit (or stated by a flag).
    "$QM" ai set-coding "$AI" 1 >/dev/null
    out=$("$QM" ai get "$AI" 1 2>&1); st=$?
    expect "ai get after set-coding 1: the unit's coding" "$st" 0 "$out" "^ch1  0x83E8  word 33768  reading  \+1000  \(offset binary, as the unit reports\)$"
    out=$("$QM" ai get "$AI" 1 --twos-complement 2>&1); st=$?
    expect "ai get with a stated coding" "$st" 0 "$out" "reading -31768  \(two's complement, as stated\)"
    out=$("$QM" --json ai get-all "$AI" 1 2>&1); st=$?
    expect "ai get-all --json: the coding" "$st" 0 "$out" '"value":1000,"word":33768.*"coding":"offset-binary","coding_from":"unit"'
    "$QM" ai set-coding "$AI" 0 >/dev/null

    # info: what answers at an address, its firmware text and its values.
    out=$("$QM" info "$DIO" 2>&1); st=$?
    expect "info: digital I/O unit" "$st" 0 "$out" "^$DIO: single-point digital I/O unit \(dio\)"
    expect "info: its firmware and values" 0 0 "$(flat "$out")" "firmware  \"$DIO_FIRMWARE *\"\\|  input     5 \\(0x05\\)\\|"
    out=$("$QM" info "$AI" 2>&1); st=$?
    expect "info: analog input unit" "$st" 0 "$(flat "$out")" "analog input unit 5308 \(ai\)\|.*\|  coding    two's complement, as the unit reports\|.*\|  ch2  0xF830  word 63536  reading  -2000\|"
    out=$("$QM" --json info "$AO" 2>&1); st=$?
    expect "info: analog output unit" "$st" 0 "$out" '"channels":\[\{"channel":1,"value":100,"word":100\}.*"kind":"ao"'
    out=$("$QM" info "$PINS" 2>&1); st=$?
    expect "info: a unit on the pins" "$st" 0 "$(flat "$out")" "the module's pins.*\|  inputs    input 1 on, input 2 off"
    # A controller port that never answers (a bridge with nothing behind it):
    # the pins are read all the same.
    simctl fault "$PINS" 14001 silent >/dev/null
    out=$("$QM" info "$PINS" 2>&1); st=$?
    expect "info: a unit on the pins, its controller port silent" "$st" 0 "$(flat "$out")" \
        "firmware  - \(recv-timeout\)\|  inputs    input 1 on, input 2 off"
    simctl clear-faults >/dev/null
    out=$("$QM" info "$NONE" 2>&1); st=$?
    expect "info: nothing there" "$st" 1 "$out" "send-failed \(-201\): connection refused by ${NONE//./\\.}:30704"

    # --trace: every step of the exchange on stderr, the result on stdout.
    out=$("$QM" --trace dio get-di "$DIO" 2>"$work/trace"); st=$?
    trace=$(cat "$work/trace")
    expect "--trace: the result as without" "$st" 0 "$out" "^5 \(0x05\)$"
    for step in "connect $DIO:14001" "sent 2 bytes: 69 0D  \|i\\\\r\|" "received 7 bytes: .* 30 35 0D  \|.*05\\\\r\|" \
                "close" "returned 5"; do
        expect "--trace shows: $step" 0 0 "$trace" "^qm5xxx trace +[0-9.]+ ms  .*$step"
    done
    # --wait bounds each wait of a unit command, as --trace shows.
    simctl fault "$DIO" 14001 silent >/dev/null
    out=$("$QM" --trace dio get-di "$DIO" --wait 300 2>&1); st=$?
    expect "--wait: a silent unit's wait as given" "$st" 1 "$(flat "$out")" "wait: nothing within 300 ms.*recv-timeout \(-301\)"
    simctl clear-faults >/dev/null
    out=$("$QM" dio get-di localhost --trace 2>&1); st=$?
    expect "--trace after the subcommand, with the tool's lookup" "$st" 0 "$out" "looked up 'localhost': 127.0.0.1"

    # watch: N reads, every one logged with a timestamp; the values as set.
    out=$("$QM" ai watch "$AI" --count 3 --interval 50 --channels 3 --csv "$work/w.csv" 2>&1); st=$?
    expect "watch --count 3" "$st" 0 "$out" "ch1=1000 ch2=-2000 ch3=1000"
    expect "watch: one summary" 0 0 "$(grep -c 'reads' <<<"$out")" "^1$"
    expect "watch: CSV header" 0 0 "$(text_of "$work/w.csv" | head -1)" "^time,status,ch1,ch2,ch3$"
    rows=$(text_of "$work/w.csv" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z,ok,1000,-2000,1000$')
    expect "watch: CSV has one row per read" 0 0 "$rows" "^3$"
    # An existing file is kept unless --force.
    echo "keep me" > "$work/keep.csv"
    out=$("$QM" ai watch "$AI" -n 1 --csv "$work/keep.csv" 2>&1); st=$?
    expect "--csv refuses an existing file" "$st" 2 "$out" "keep.csv' exists: give --force"
    expect "--csv left the file alone" 0 0 "$(cat "$work/keep.csv")" "^keep me$"
    out=$("$QM" ai watch "$AI" -n 1 -c 1 --csv "$work/keep.csv" --force 2>&1); st=$?
    expect "--csv --force overwrites" "$st" 0 "$(text_of "$work/keep.csv" | head -1)" "^time,status,ch1$"
    out=$("$QM" --json ai watch "$AI" -n 2 -i 0 -c 2); st=$?
    expect "watch --json: a line per read" "$st" 0 "$(head -1 <<<"$out")" \
        '^\{"channels":\[\{"channel":1,"value":1000,"word":1000\},\{"channel":2,"value":-2000,"word":63536\}\],"code":0,"coding":"twos-complement","late":false,"ms":[0-9]+,"ok":true,"time":"[0-9T:.Z-]+"\}$'
    expect "watch --json: and a summary" 0 0 "$(tail -1 <<<"$out")" '"reads":2,"summary":true'
    # A failing read (a digital unit refuses the analog command) is shown, logged
    # and gives exit status 1, with one summary that says so.
    out=$("$QM" ai watch "$DIO" -n 2 -i 0 -c 2 --csv "$work/f.csv" 2>&1); st=$?
    expect "watch of a unit that refuses" "$st" 1 "$out" "refused \(-1009\)"
    expect "watch of a unit that refuses: the summary" 0 0 "$(tail -1 <<<"$out")" "^qm5xxx: 2 reads, 2 failed.*the last read failed: refused"
    expect "watch: failed read logged" 0 0 "$(text_of "$work/f.csv" | tail -1)" ",refused,,$"
    out=$("$QM" --json ai watch "$DIO" -n 1 -c 1 2>&1); st=$?
    expect "watch --json: a failed read carries no values" "$st" 1 "$(head -1 <<<"$out")" \
        '^\{"code":-1009,"late":false,"meaning":"[^"]+","ms":[0-9]+,"ok":false,"status":"refused","time":"[^"]+"\}$'
}
