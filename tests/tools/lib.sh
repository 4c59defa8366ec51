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
# finish: the exit status of the test.
finish() {
    [ $failures -eq 0 ] && echo "all passed"
    exit $((failures > 0))
}
