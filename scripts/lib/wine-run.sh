#!/usr/bin/env bash
# wine-run.sh WINE PROGRAM [ARGS...]: runs a Windows program under Wine, the
# way CTest runs every program of the Windows builds (their
# CMAKE_CROSSCOMPILING_EMULATOR: cmake/toolchain-mingw32.cmake gives wine,
# cmake/toolchain-mingw64.cmake wine64).  Every run gets
#   - a network namespace of its own (in-layout.sh) with the interfaces of
#     the layout QM_NETNS_LAYOUT (netns-layout.sh; "suites" unless set):
#     whatever the program sends reaches nothing but the namespace's own
#     interfaces;
#   - a fresh Wine prefix (64-bit, which runs 32-bit programs too) under
#     QM_WINE_RUNS (the system's temporary folder unless set) and a
#     wineserver of its own, started inside the namespace (one started
#     outside would make the sockets on the host's network); the wineserver
#     is ended and the prefix removed before the namespace goes.  The first
#     run made there boots a template prefix (QM_WINE_RUNS/template, over a
#     gigabyte; under a lock, the runs that start meanwhile wait for it, and
#     a lock left held by a run that has ended is reported at once); each
#     run's prefix is a copy of it in which the files of Wine's system
#     folders, which nothing writes, are links to the template's;
#   - with QM_WINE_SIMULATOR, the Linux qm5xxx-sim it names on the
#     namespace's loopback, with the options in QM_WINE_SIM_ARGS (--unit
#     ...), and QM_SIM_CONTROL set for the program to its control port.
#
# wine-run.sh --host PROGRAM [ARGS...]: a Linux program (a test script that
# starts Windows programs under Wine itself, all in the one prefix) in the
# same surroundings.
#
# Wine runs quiet (WINEDEBUG=-all).  The program's output comes without the
# CR of Windows line ends; its exit status is the run's, 124 when it ran
# longer than QM_WINE_TIMEOUT seconds (600 unless set).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -ge 2 ] || { echo "usage: wine-run.sh WINE|--host PROGRAM [ARGS...]" >&2; exit 2; }
limit=${QM_WINE_TIMEOUT:-600}
layout=${QM_NETNS_LAYOUT:-suites}
if [ "${QM_IN_LAYOUT:-}" != "$layout" ]; then
    # The prefix's start, the simulator's and the ending are bounded too.
    QM_LAYOUT_TIMEOUT=$((limit + 420)) exec "$here/in-layout.sh" "$layout" "$0" "$@"
fi

# ------------------------------------------------- inside the namespace
source "$here/common.sh"
wine=$1
shift
runs=${QM_WINE_RUNS:-${TMPDIR:-/tmp}}
mkdir -p "$runs" && run=$(mktemp -d "$runs/wine-run.XXXXXX") || exit 1
export WINEPREFIX="$run/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY QM_SIM_CONTROL

sim_pid=""
finish() {
    timeout 20 wineserver -k >/dev/null 2>&1
    timeout 20 wineserver -w >/dev/null 2>&1
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -rf "$run"
}
trap finish EXIT

# The template, made once (the runs that start meanwhile wait for it), and
# again after Wine has been updated: Wine would update a prefix of an older
# version in place, which would change the template's files under every copy.
# Wine writes the time stamp it compares (.update-timestamp) with a CR.
template="$runs/template"
lock_file="$runs/template.lock"
owner_file="$runs/template.owner"
# A process, as "PID START": its start time tells it from a later one that
# was given the same number.
process_tag() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | awk -v pid="$1" '{ print pid, $20 }'; }
# Whether process $1 is this run or one of its subshells (which hold the
# lock file open too, under another number).
descends_from_us() {
    local pid=$1 _
    for _ in 1 2 3 4 5 6; do
        [ "$pid" = $$ ] && return 0
        pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        [ -n "$pid" ] && [ "$pid" != 0 ] || return 1
    done
    return 1
}
# The processes that hold the lock file open, those this namespace may look
# at (for the report of a stale lock).
lock_holders() {
    local fd pid found=""
    for fd in /proc/[0-9]*/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$lock_file" ] || continue
        pid=${fd#/proc/}; pid=${pid%%/*}
        descends_from_us "$pid" && continue
        found=1
        echo "    pid $pid (parent $(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)):" \
             "$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-120)"
    done
    [ -n "$found" ] || echo "    (none that may be seen from this namespace: \`fuser -v $lock_file\` outside it names them)"
}
# Takes the lock, waiting while the run that holds it lives (it boots the
# template: at most wineboot's 300 s and the ending).  A lock whose run has
# gone is held by a descriptor that one of its processes took along: that
# is reported at once (which processes), not waited on.
take_template_lock() {
    local started=$SECONDS orphaned=0 owner
    exec 8>>"$lock_file" || return 1
    until flock -n 8; do
        owner=$(cat "$owner_file" 2>/dev/null)
        if [ -n "$owner" ] && [ "$(process_tag "${owner%% *}")" = "$owner" ]; then
            orphaned=0
        elif ((++orphaned > 25)); then  # 5 s: not a run that has only just taken it
            echo "wine-run.sh: the template lock $lock_file is held, but not by a run (its last holder," \
                 "${owner:-unknown}, has ended); the processes that hold it:" >&2
            { lock_holders | sort -u; } 8>&- >&2
            return 1
        fi
        if ((SECONDS - started > 400)); then
            echo "wine-run.sh: no template prefix after 400 s (the lock is held by the run ${owner:-unknown})" >&2
            return 1
        fi
        sleep 0.2
    done
    process_tag $$ > "$owner_file"
}
# Boots the template.  wineboot and everything it starts (the wineserver,
# winedevice.exe and the like) get no descriptor of the lock, and run in a
# PID namespace of their own where one can be made: their wineserver is
# ended (-k, then -w until it has gone and written the registry out), and
# whatever would outlive it goes with the namespace, before the lock is
# released.
boot_template() {
    local rc
    timeout 300 wineboot -i; rc=$?
    timeout 20 wineserver -k; timeout 20 wineserver -w
    return $rc
}
boot_isolated() {
    if unshare --pid --fork --mount-proc true 2>/dev/null; then
        unshare --pid --fork --mount-proc bash -c "$(declare -f boot_template); boot_template"
    else
        boot_template
    fi
}
timestamp_of() { tr -d '\r\n' < "$1" 2>/dev/null; }

take_template_lock || exit 1
wine_inf=$(stat -c %Y /usr/share/wine/wine.inf 2>/dev/null)
if [ ! -f "$template/system.reg" ] ||
   { [ -n "$wine_inf" ] && [ "$(timestamp_of "$template/.update-timestamp")" != "$wine_inf" ]; }; then
    rm -rf "$template" "$template.new"; mkdir -p "$template.new"
    if ! WINEPREFIX="$template.new" boot_isolated >"$run/wineboot.log" 2>&1 8>&- ||
       [ ! -f "$template.new/system.reg" ]; then
        echo "wine-run.sh: the Wine prefix was not made:" >&2; tail -20 "$run/wineboot.log" >&2; exit 1
    fi
    mv "$template.new" "$template"
fi
# The copy, still under the lock: all of it linked, then every file outside
# the system folders (the registry, its time stamp, the INI files, which
# Wine writes in place) made a copy of its own.
copy_template() {
    local file
    cp -al "$template" "$WINEPREFIX" || return 1
    while IFS= read -r -d '' file; do
        cp -p "$file" "$file.copy" && mv -f "$file.copy" "$file" || return 1
    done < <(find "$WINEPREFIX" -type f ! -path "$WINEPREFIX/drive_c/windows/system32/*" \
                  ! -path "$WINEPREFIX/drive_c/windows/syswow64/*" ! -path "$WINEPREFIX/drive_c/windows/winsxs/*" -print0)
}
copy_template || { echo "wine-run.sh: the Wine prefix was not copied" >&2; exit 1; }
exec 8>&-

if [ -n "${QM_WINE_SIMULATOR+set}" ]; then
    [ -x "$QM_WINE_SIMULATOR" ] ||
        { echo "wine-run.sh: no simulator at '$QM_WINE_SIMULATOR' (QM_WINE_SIMULATOR)" >&2; exit 1; }
    read -ra sim_args <<<"${QM_WINE_SIM_ARGS:-}"
    # The control port: a free one, tried a bounded number of times.
    for _ in $(seq 20); do
        port=$((20000 + RANDOM % 40000))
        "$QM_WINE_SIMULATOR" --control "127.0.0.1:$port" "${sim_args[@]}" >"$run/sim.log" 2>&1 &
        sim_pid=$!
        if wait_for_line "$run/sim.log" "ready" 15; then break; fi
        kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""
    done
    [ -n "$sim_pid" ] || { echo "wine-run.sh: the simulator did not come up:" >&2; cat "$run/sim.log" >&2; exit 1; }
    export QM_SIM_CONTROL="127.0.0.1:$port"
fi

[ "$wine" = --host ] && command=("$@") || command=("$wine" "$@")
timeout "$limit" "${command[@]}" 2>&1 | sed -u 's/\r$//'
rc=${PIPESTATUS[0]}
[ "$rc" -ne 124 ] || echo "wine-run.sh: $(basename "$1") ran longer than $limit s" >&2
if [ "$rc" -ne 0 ] && [ -n "$sim_pid" ]; then
    echo "wine-run.sh: the simulator's last lines:" >&2
    tail -20 "$run/sim.log" | sed 's/^/    /' >&2
fi
# A Windows program's own faults become exceptions and exit codes under
# Wine; a wine process ended by SIGSEGV is Wine's own crash.  32-bit Wine 8
# has one at a process's end, now and then on a busy machine (a thread Wine
# starts as the process exits meets the exit half made).  Such a run says
# nothing of the program: it is run once more, from the start, with a fresh
# prefix and simulator, and that run's outcome is the test's.
if [ "$rc" -eq 139 ] && [ "$wine" != --host ] && [ -z "${QM_WINE_RERUN:-}" ]; then
    echo "wine-run.sh: Wine itself crashed (SIGSEGV of the wine process); $(basename "$1") runs once more" >&2
    finish
    trap - EXIT
    exec env QM_WINE_RERUN=1 "$0" "$wine" "$@"
fi
exit "$rc"
