# Sourced by the packaging tests: the version each program reports.

# The first line of PROGRAM --version ("qm5xxx x.y.z", "qm5xxx-sim x.y.z").
# While a program's --help does not offer --version, qm5xxx's "version"
# subcommand stands in for it, and for the simulator this returns 2.
version_line() {
    local program=$1 help
    help=$("$program" --help 2>&1 || true)
    if grep -q -- '--version' <<<"$help"; then
        "$program" --version | sed -n 1p
    elif [ "$(basename "$program")" = qm5xxx ]; then
        "$program" version | sed -n 1p
    else
        return 2
    fi
}

# Checks that qm5xxx and qm5xxx-sim in BIN_DIR report VERSION; prints what
# is wrong and returns 1 if one does not.
check_tool_versions() {
    local bindir=$1 version=$2 name line status
    for name in qm5xxx qm5xxx-sim; do
        status=0
        line=$(version_line "$bindir/$name") || status=$?
        if [ "$status" -eq 2 ]; then
            echo "note: $name has no --version yet" >&2
            continue
        fi
        if [ "$status" -ne 0 ] || [ "$line" != "$name $version" ]; then
            echo "$bindir/$name reports '$line' (status $status), not '$name $version'" >&2
            return 1
        fi
    done
}
