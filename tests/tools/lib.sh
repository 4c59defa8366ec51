# Shared by the tools' test scripts (sourced): counting checks, and running
# the rest of a script inside a private network namespace of its own.
failures=0 passes=0
pass() { printf 'ok    %s\n' "$*"; passes=$((passes + 1)); }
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
# flat TEXT: the lines joined by '|', for a pattern over several lines.
flat() { tr '\n' '|' <<<"$1"; }
# cannot_run REASON: the test is skipped (status 77), or fails under CI=true.
cannot_run() {
    echo "$1: the checks are skipped"
    [ "${CI:-}" = true ] && { echo "FAIL  under CI the checks must run"; exit 1; }
    exit 77
}
# in_namespace SECONDS SCRIPT ARGS...: outside, runs the script again inside
# a fresh network namespace (bounded) and exits with its status; inside,
# returns once it has checked that the namespace holds nothing but lo.
in_namespace() {
    local limit=$1 ns
    shift
    if [ "${QM_TEST_IN_NAMESPACE:-}" = 1 ]; then
        if ip -o link show | grep -qv ': lo:'; then echo "not a fresh network namespace; refusing" >&2; exit 1; fi
        return 0
    fi
    if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
    "${ns[@]}" true 2>/dev/null || cannot_run "no private network namespace can be made here"
    QM_TEST_IN_NAMESPACE=1 timeout "$limit" "${ns[@]}" "$@"
    exit $?
}
# wait_until SECONDS COMMAND...: runs the command every 50 ms until it
# succeeds; false if it has not within SECONDS.
wait_until() {
    local end=$(($(date +%s%N) + $1 * 1000000000))
    shift
    until "$@"; do
        [ "$(date +%s%N)" -lt "$end" ] || return 1
        sleep 0.05
    done
}
# sim_ready LOG SECONDS: waits for the simulator's ready line in LOG and
# prints the control port's ADDRESS:PORT from it (nothing without one);
# false if the line did not come.
sim_ready() {
    wait_until "$2" grep -q '^qm5xxx-sim: ready' "$1" || return 1
    local line
    line=$(grep -m1 '^qm5xxx-sim: ready' "$1")
    [[ $line != *control=* ]] || echo "${line##*control=}"
}
# lines FILE N: whether FILE has at least N lines.
lines() { [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }
# finish: the exit status of the test.
finish() {
    [ $failures -eq 0 ] && echo "all passed"
    exit $((failures > 0))
}
