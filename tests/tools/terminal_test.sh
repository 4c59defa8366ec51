#!/usr/bin/env bash
# terminal_test.sh QM SIM: `qm5xxx ai watch` in a real terminal (tmux), at
# 80x24 and at 50x20 and across a resize from one to the other: it redraws
# its block in place (the title once on the screen while the reads count
# up), no line wraps, and Ctrl-C leaves one summary line and the prompt on
# a line of its own.  Runs in a private network namespace of its own.
set -uo pipefail
QM=$1 SIM=$2
source "$(dirname "$0")/lib.sh"
command -v tmux >/dev/null || cannot_run "tmux is not installed"
in_namespace 120 "$0" "$@"

ip link set lo up
ip link add tt0 type veth peer name tt1 && ip link set tt0 up && ip link set tt1 up
ip addr add 10.77.108.1/24 brd + dev tt0
ip addr add 10.77.108.100/24 brd + dev tt0
work=$(mktemp -d)
SIM_PID=""
TMUX_CMD=(tmux -S "$work/tmux.sock" -f /dev/null)
cleanup() {
    "${TMUX_CMD[@]}" kill-server 2>/dev/null
    if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
"$SIM" --unit ai@10.77.108.100,samples=4,ch1=const:1000,ch2=const:-2000,ch3=sine:30000:24 >"$work/sim.log" 2>&1 &
SIM_PID=$!
sim_ready "$work/sim.log" 5 >/dev/null || { cat "$work/sim.log"; echo "FAIL simulator did not start"; exit 1; }

# screen SESSION [-J]: the visible lines of the pane, trailing blanks cut.
screen() { "${TMUX_CMD[@]}" capture-pane -p "${@:2}" -t "$1" | sed 's/ *$//'; }
# reads SESSION: the read counter in the title.
reads() { screen "$1" | sed -n 's/.*read \([0-9]*\).*/\1/p' | head -1; }

# check SESSION WIDTH NAME: the block is drawn once, fits, and goes on.
check() {
    local s=$1 width=$2 name=$3 shot joined first second longest
    first=$(reads "$s")
    # Until a later read is drawn (the block goes on).
    wait_until 5 eval '[ "$(reads "$s")" -gt "${first:-0}" ] 2>/dev/null'
    shot=$(screen "$s")
    joined=$(screen "$s" -J)
    second=$(reads "$s")
    local titles channels
    titles=$(grep -c 'qm5xxx ai watch 10.77.108.100' <<<"$shot")
    channels=$(grep -c '^  ch[1-8] ' <<<"$joined")
    longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' <<<"$joined")
    if [ "$titles" = 1 ] && [ "$channels" = 8 ]; then pass "$name: one block on the screen"
    else fail "$name: $titles titles and $channels channel lines on the screen:
$shot"; fi
    if [ "$longest" -lt "$width" ] && [ "$(wc -l <<<"$joined")" = "$(wc -l <<<"$shot")" ]; then
        pass "$name: no line wraps (longest $longest of $width columns)"
    else fail "$name: a line wraps (longest $longest of $width columns):
$joined"; fi
    if [ -n "$first" ] && [ -n "$second" ] && [ "$second" -gt "$first" ]; then pass "$name: redrawn in place (read $first, then $second)"
    else fail "$name: not redrawn (read '$first', then '$second')"; fi
}

start() {  # start SESSION WIDTH HEIGHT
    local s=$1
    "${TMUX_CMD[@]}" new-session -d -s "$1" -x "$2" -y "$3" \
        "bash -c 'echo first line of the terminal; \"$QM\" ai watch 10.77.108.100 -i 100; echo \"exit=\$?\"; read -r -t 60 _'"
    # Until the block has been drawn at least twice.
    wait_until 5 eval '[ "$(reads "$s")" -ge 2 ] 2>/dev/null'
}

start wide 80 24
check wide 80 "80x24"
# In place means below what was on the terminal before (a resize clears the
# screen, since the terminal may have rewrapped the old block).
[ "$(grep -c '^first line of the terminal' <<<"$(screen wide)")" = 1 ] &&
    pass "80x24: what was on the terminal before stays" || fail "80x24: the line before the block is gone: $(screen wide)"
start narrow 50 20
check narrow 50 "50x20"
# A title that does not fit is shortened, and the bars narrow to fit.
shot=$(screen narrow)
grep -q 'Ctrl-C ends' <<<"$shot" && fail "50x20: the title was not shortened" || pass "50x20: the title is shortened"
# resize SESSION WIDTH HEIGHT: and until a read after it is drawn.
resize() {
    local s=$1 before
    before=$(reads "$s")
    "${TMUX_CMD[@]}" resize-window -t "$s" -x "$2" -y "$3"
    wait_until 5 eval '[ "$(reads "$s")" -gt "${before:-0}" ] 2>/dev/null'
}
resize wide 50 20
check wide 50 "80x24 resized to 50x20"
resize narrow 80 24
check narrow 80 "50x20 resized to 80x24"

# Ctrl-C: the summary on a line of its own, then the shell's next line.
"${TMUX_CMD[@]}" send-keys -t wide C-c
wait_until 3 eval "screen wide | grep -q '^exit='"
shot=$(screen wide)
if grep -qE '^[0-9]+ reads, 0 failed' <<<"$shot" && grep -qx 'exit=0' <<<"$shot"; then
    pass "Ctrl-C: one summary at the start of a line, exit status 0, the next output on a line of its own"
else fail "Ctrl-C: no clean end:
$shot"; fi
[ "$(grep -c 'reads, ' <<<"$shot")" = 1 ] && pass "Ctrl-C: one summary" || fail "Ctrl-C: not one summary: $shot"

finish
