#!/usr/bin/env bash
# run_tests.sh QM SIM [PYTEST ARGS...]: the gateway's tests (tests/gateway,
# pytest): qm5xxx gateway against the simulated lab, Debian's mosquitto broker
# and prometheus server, and an MQTT client (python3-paho-mqtt).  They run
# inside a private network namespace that this script makes (unshare -n as
# root, unshare -rn otherwise): loopback, where everything listens, and a veth
# pair 10.77.6.0/24, which the library needs to open.  Nothing reaches any
# other network.  Exit status 77: the tests cannot run here (no namespace, or
# a program missing), except under CI=true, where that is a failure.
set -uo pipefail
QM=$(realpath "$1") SIM=$(realpath "$2")
shift 2
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHON=/usr/bin/python3

cannot_run() {
    if [ "${CI:-}" = true ]; then echo "FAIL: $*" >&2; exit 1; fi
    echo "SKIP: $*" >&2
    exit 77
}

if [ "${QM_GATEWAY_IN_NAMESPACE:-}" != 1 ]; then
    for tool in mosquitto mosquitto_passwd prometheus openssl ip unshare; do
        command -v "$tool" >/dev/null 2>&1 || cannot_run "missing $tool (packages mosquitto, prometheus, openssl, iproute2, util-linux)"
    done
    "$PYTHON" -c "import pytest, paho.mqtt.client" 2>/dev/null || cannot_run "pytest or paho-mqtt does not import in $PYTHON"
    "$QM" gateway --help >/dev/null 2>&1 || cannot_run "$QM was built without the gateway (see the CMake warning)"
    if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
    "${ns[@]}" true 2>/dev/null || cannot_run "no private network namespace can be made here"
    exec timeout 900 "${ns[@]}" env QM_GATEWAY_IN_NAMESPACE=1 "$0" "$QM" "$SIM" "$@"
fi

# ------------------------------------------------ inside the namespace
# A namespace of our own has only lo; refuse if anything else is there.
if ip -o link show | grep -qv ': lo:'; then echo "not a fresh network namespace; refusing" >&2; exit 1; fi
ip link set lo up
ip link add qg0 type veth peer name qg1 && ip link set qg0 up && ip link set qg1 up || exit 1
ip addr add 10.77.6.1/24 dev qg0 || exit 1
export QM_GATEWAY_TOOL="$QM" QM_GATEWAY_SIM="$SIM"
cd "$HERE" && exec "$PYTHON" -m pytest -p no:cacheprovider -ra "$@" .
