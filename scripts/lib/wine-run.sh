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
#     gigabyte); each run's prefix is a copy of it in which the files of
#     Wine's system folders, which nothing writes, are links to the
#     template's;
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
template="$runs/template"
exec 8>"$runs/template.lock"
flock -w 400 8 || { echo "wine-run.sh: no template prefix after 400 s" >&2; exit 1; }
wine_inf=$(stat -c %Y /usr/share/wine/wine.inf 2>/dev/null)
if [ ! -f "$template/system.reg" ] ||
   { [ -n "$wine_inf" ] && [ "$(cat "$template/.update-timestamp" 2>/dev/null)" != "$wine_inf" ]; }; then
    rm -rf "$template" "$template.new"; mkdir -p "$template.new"
    # Wine's processes get no descriptor of the lock (8>&-): one that
    # outlives the boot (a winedevice.exe on a loaded machine) would hold
    # the template lock, and every later run would wait for it in vain.
    boot() {
        local rc
        timeout 300 wineboot -i 8>&-; rc=$?
        timeout 20 wineserver -k 8>&-; timeout 20 wineserver -w 8>&-
        return $rc
    }
    if ! WINEPREFIX="$template.new" boot >"$run/wineboot.log" 2>&1 || [ ! -f "$template.new/system.reg" ]; then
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
exit "$rc"
