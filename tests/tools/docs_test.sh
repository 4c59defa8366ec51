#!/usr/bin/env bash
# docs_test.sh BUILD_DIR QM SIM: the manual pages and the shell completion
# made from the programs' help: up to date with the programs, every command
# in them, clean for groff and the shells, and installed by the tools
# component in the places a package expects.  Sends nothing anywhere.
set -uo pipefail
build=$(cd "$1" && pwd) QM=$2 SIM=$3
source "$(dirname "$0")/lib.sh"
for tool in groff zsh; do command -v $tool >/dev/null || cannot_run "$tool is not installed"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
docs=$build/docs

# What the build made is what the programs make now.
"$QM" --generate-docs "$work" && "$SIM" --generate-docs "$work" || fail "--generate-docs"
for f in qm5xxx.1 qm5xxx.bash _qm5xxx qm5xxx-sim.1 qm5xxx-sim.bash _qm5xxx-sim; do
    if cmp -s "$work/$f" "$docs/$f"; then pass "$f is up to date"; else fail "$f differs from the program's help"; fi
done

# The pages read cleanly and have every command with its help.
for page in qm5xxx.1 qm5xxx-sim.1 qm5xxx-json.7; do
    warnings=$(groff -man -Tutf8 -ww -z "$docs/$page" 2>&1)
    [ -z "$warnings" ] && pass "$page: no groff warnings" || fail "$page: groff warns: $warnings"
done
text=$(groff -man -Tutf8 -P-cbou "$docs/qm5xxx.1" 2>/dev/null)
subcommands() { "$QM" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}'; }
missing="" commands=0
while read -r words; do
    commands=$((commands + 1))
    grep -q "^   qm5xxx $words\b" <<<"$text" || missing+=" '$words'"
done < <(for group in $(subcommands); do echo "$group"; subcommands "$group" | sed "s/^/$group /"; done)
[ -z "$missing" ] && [ "$commands" -gt 20 ] && pass "qm5xxx.1 has all $commands commands" ||
    fail "qm5xxx.1 lacks:$missing ($commands commands)"
grep -q "Example: qm5xxx ai watch 192.168.0.20 --channels 4" <<<"$text" && pass "qm5xxx.1 has the examples" ||
    fail "qm5xxx.1 has no examples"
grep -q "EXIT STATUS" <<<"$text" && grep -q "JSON OUTPUT" <<<"$text" && pass "qm5xxx.1: exit status and JSON" ||
    fail "qm5xxx.1 lacks its sections"
grep -q "qm5xxx-json(7)" <<<"$text" && grep -q "examples/lab.json" <<<"$text" &&
    pass "qm5xxx.1 names the JSON reference and the example lab" || fail "qm5xxx.1 does not name qm5xxx-json(7) or the example lab"
simtext=$(groff -man -Tutf8 -P-cbou "$docs/qm5xxx-sim.1" 2>/dev/null)
grep -q "fault ADDRESS PORT KIND" <<<"$simtext" && grep -q -- "--config FILE" <<<"$simtext" &&
    pass "qm5xxx-sim.1: options and control commands" || fail "qm5xxx-sim.1 lacks options or control commands"
flat_sim=$(tr -s ' \n' ' ' <<<"$simtext")
grep -q "FAULT KINDS.* silent read the command, never answer.* hangup accept" <<<"$flat_sim" &&
    pass "qm5xxx-sim.1: the fault kinds" || fail "qm5xxx-sim.1 lacks the fault kinds"
# The defaults are in the pages, as in --help.
flat_text=$(tr -s ' \n' ' ' <<<"$text")
for wanted in "--listen ADDRESS:PORT where to serve the page (port 0: any free port; default 127.0.0.1:14080)" \
              "--run-for SECONDS stop after SECONDS (0: for ever, until Ctrl-C; default 0)" \
              "-w,--wait MS milliseconds to wait for replies on each network (1 to 60000; default 5000)" \
              "-i,--interval 0..3600000 the period in milliseconds"; do
    grep -qF -- "$wanted" <<<"$flat_text" && pass "qm5xxx.1: '$wanted'" || fail "qm5xxx.1 lacks '$wanted'"
done
grep -qF "(0: never; default 30000)" <<<"$flat_sim" && pass "qm5xxx-sim.1: the idle time-out's default" ||
    fail "qm5xxx-sim.1 lacks the idle time-out's default"

# No help text shows the parser's own notation: types as words, defaults in
# the description.
internals=""
while read -r words; do
    # shellcheck disable=SC2086
    out=$("$QM" $words --help 2>&1)
    grep -qE 'TEXT:|INT:|INT in \[|:FILE|[A-Z0-9.]=[^ ]| REQUIRED|Excludes:|Needs:|\([0-9]+x\)' <<<"$out" &&
        internals+=" '$words': $(grep -E 'TEXT:|INT:|INT in \[|:FILE|[A-Z0-9.]=[^ ]| REQUIRED|Excludes:|Needs:|\([0-9]+x\)' <<<"$out" | head -1)"
done < <(echo; for group in $(subcommands); do echo "$group"; subcommands "$group" | sed "s/^/$group /"; done)
out=$("$SIM" --help 2>&1)
grep -qE 'TEXT:|INT in \[|:FILE| REQUIRED' <<<"$out" && internals+=" qm5xxx-sim"
[ -z "$internals" ] && pass "help without the parser's notation" || fail "help with the parser's notation:$internals"

# bash: the words offered at a few places of a command line.
complete_at() {  # complete_at SCRIPT WORD... : the candidates for the last word
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); fn=$(complete -p "$1" | awk "{print \$3}")
             "$fn"; printf "%s\n" "${COMPREPLY[@]}"' _ "$@" | sort | tr '\n' ' '
}
while IFS='|' read -r words wanted; do
    read -ra line <<<"$words"
    [[ $words == *" " ]] && line+=("")  # the cursor after a blank: a new word
    got=$(complete_at "$docs/qm5xxx.bash" qm5xxx "${line[@]}")
    [ "$got" = "$wanted" ] && pass "bash completion of 'qm5xxx $words'" ||
        fail "bash completion of 'qm5xxx $words': '$got', wanted '$wanted'"
done <<'CASES'
a|ai ao 
ai |get get-all set-coding set-cyclic set-interval set-range set-samples set-scan-speed watch 
dio w|watch 
ai watch --c|--channels --count --csv 
--js|--json 
dio get-di 10.0.0.1 --tr|--trace 
dio set-do 10.0.0.1 o|off on 
5x60 set-do 10.0.0.1 |0 1 off on 
dio get-di 10.0.0.1 --w|--wait 
CASES
touch "$work/log.csv"
got=$(cd "$work" && complete_at "$docs/qm5xxx.bash" qm5xxx ai watch H --csv lo)
[ "$got" = "log.csv " ] && pass "bash completion of a --csv file" || fail "bash completion of a --csv file: '$got'"
touch "$work/lab.json"
got=$(cd "$work" && complete_at "$docs/qm5xxx.bash" qm5xxx panel --lab la)
[ "$got" = "lab.json " ] && pass "bash completion of a --lab file" || fail "bash completion of a --lab file: '$got'"
got=$(cd "$work" && complete_at "$docs/qm5xxx-sim.bash" qm5xxx-sim --config la)
[ "$got" = "lab.json " ] && pass "bash completion of a --config file" || fail "bash completion of a --config file: '$got'"
got=$(complete_at "$docs/qm5xxx-sim.bash" qm5xxx-sim --con)
[ "$got" = "--config --control --control-any " ] && pass "bash completion of qm5xxx-sim" || fail "bash completion of qm5xxx-sim: '$got'"
for f in _qm5xxx _qm5xxx-sim; do
    zsh -n "$docs/$f" 2>"$work/zsh.err" && pass "$f: zsh takes it" || fail "$f: zsh: $(cat "$work/zsh.err")"
done

# The tools component installs them where packages keep them.
cmake --install "$build" --prefix "$work/prefix" --component tools >"$work/install.log" 2>&1 ||
    fail "install of the tools component: $(cat "$work/install.log")"
for f in bin/qm5xxx bin/qm5xxx-sim share/bash-completion/completions/qm5xxx share/bash-completion/completions/qm5xxx-sim \
         share/zsh/vendor-completions/_qm5xxx share/zsh/vendor-completions/_qm5xxx-sim; do
    [ -s "$work/prefix/$f" ] && pass "installed: $f" || fail "not installed: $f"
done
# The manual pages compressed, as man reads them and Debian wants them.
for page in qm5xxx.1 qm5xxx-sim.1 qm5xxx-json.7; do
    f=share/man/man${page##*.}/$page.gz
    if gzip -dc "$work/prefix/$f" 2>/dev/null | cmp -s - "$docs/$page"; then pass "installed: $f"
    else fail "not installed, or not the page compressed: $f"; fi
done

finish
