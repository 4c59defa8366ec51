# Sourced by the packaging tests: reported checks, and the version each
# program reports.

# check NAME FUNCTION: runs FUNCTION in a subshell under set -e (started
# asynchronously, so that the caller's conditions do not switch set -e off
# in it) and prints "ok NAME", or "FAIL NAME" and the end of its output; the
# line is also appended to $results when that is set.  Uses $work.
check() {
    local name=$1 status=0
    shift
    (set -e; "$@") >"$work/log" 2>&1 &
    wait $! || status=$?
    if [ "$status" -eq 0 ]; then
        echo "ok $name" | tee -a "${results:-/dev/null}"
    else
        echo "FAIL $name" | tee -a "${results:-/dev/null}"
        sed 's/^/    /' "$work/log" | tail -40
    fi
}

# Checks that qm5xxx and qm5xxx-sim in BIN_DIR report VERSION; prints what
# is wrong and returns 1 if one does not.
check_tool_versions() {
    local bindir=$1 version=$2 name line status
    for name in qm5xxx qm5xxx-sim; do
        status=0
        line=$("$bindir/$name" --version | sed -n 1p) || status=$?
        if [ "$status" -ne 0 ] || [ "$line" != "$name $version" ]; then
            echo "$bindir/$name --version gives '$line' (status $status), not '$name $version'" >&2
            return 1
        fi
    done
}
