#!/usr/bin/env bash
# run_tests.sh QM SIM [PYTEST ARGS...]: the panel's tests (tests/panel,
# pytest): the JSON API against the simulator and the page in headless
# Chromium.  They run inside a private network namespace that this script
# makes (unshare -n as root, unshare -rn otherwise): loopback and a veth pair
# with the lab network 10.77.8.0/24.  The browser, the panel and the units
# reach nothing else.  Exit status 77: no namespace can be made here.
set -uo pipefail
QM=$(realpath "$1") SIM=$(realpath "$2")
shift 2
HERE="$(cd "$(dirname "$0")" && pwd)"

if [ "${QM_PANEL_IN_NAMESPACE:-}" != 1 ]; then
    if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
    if ! "${ns[@]}" true 2>/dev/null; then
        echo "no private network namespace can be made here: the panel tests cannot run" >&2
        exit 77
    fi
    # Whatever the desktop session offers is left behind: the browser runs
    # headless in the namespace.
    exec timeout 1200 "${ns[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        QM_PANEL_IN_NAMESPACE=1 "$0" "$QM" "$SIM" "$@"
fi

# ------------------------------------------------ inside the namespace
# A namespace of our own has only lo; refuse if anything else is there.
if ip -o link show | grep -qv ': lo:'; then echo "not a fresh network namespace; refusing" >&2; exit 1; fi
ip link set lo up
ip link add qp0 type veth peer name qp1 && ip link set qp0 up && ip link set qp1 up || exit 1
# The PC is 10.77.8.1; the units take addresses from 10.77.8.10 on.  (The
# library's interface list holds 20 addresses: loopback and these 17.)
for a in 1 $(seq 10 16) $(seq 20 23) $(seq 30 33) 98; do ip addr add "10.77.8.$a/24" brd + dev qp0 || exit 1; done
export QM_PANEL_TOOL="$QM" QM_PANEL_SIM="$SIM"
cd "$HERE" && exec /usr/bin/python3 -m pytest -p no:cacheprovider -ra "$@" .
