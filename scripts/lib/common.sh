# Shared by the scripts: paths, package installation, bounded waiting.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

say() { printf '\n==> %s\n' "$*"; }

# Installs the Debian packages named that are missing (only when root).
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages (run as root to install them): ${missing[*]}" >&2
        return 1
    fi
    say "installing ${missing[*]}"
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$\|^wine32$'; then
        dpkg --print-foreign-architectures | grep -q i386 || dpkg --add-architecture i386
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
                libcpp-httplib-dev libjs-dygraphs
                iproute2 net-tools util-linux nftables vde2
                tmux groff-base zsh  # the tools' terminal test, manual pages and completion
                # the gateway and its engines (MQTT broker and client, Prometheus), the Wireshark dissector's test
                libmosquitto-dev mosquitto python3-paho-mqtt python3-pytest prometheus openssl tshark
                mono-mcs mono-runtime)  # the .NET interface's test

# Waits (at most $3 seconds) until file $1 holds a line matching $2.
wait_for_line() {
    local file=$1 pattern=$2 limit=${3:-10} i
    for ((i = 0; i < limit * 20; i++)); do
        grep -q "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
