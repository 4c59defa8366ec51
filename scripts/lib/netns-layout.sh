# Network layouts for tests that must see known interfaces.  Only ever
# sourced inside a network namespace of the run's own (unshare -rn): it
# adds veth devices and private 10.77.x.y addresses there.
#   suites: lo, 10.77.0.5/24
#   few:    lo, 10.77.0.5/24 (up), 10.77.1.5/16 (down)
#   many:   lo and 31 addresses, more than the broadcast table's 20 slots
#   nets-N: lo and N networks (1 to 20): qmveth(2K-2) holds 10.77.K.1/24 with
#           its broadcast address, K = 1 to N, and 10.77.K.128/26 is local
#           (over lo) for simulated units
make_layout() {
    ip link set lo up || return 97
    case "$1" in
    suites)
        ip link add qmveth0 type veth peer name qmveth1 && ip addr add 10.77.0.5/24 dev qmveth0 &&
            ip link set qmveth0 up && ip link set qmveth1 up || return 97 ;;
    few)
        ip link add qmveth0 type veth peer name qmveth1 && ip addr add 10.77.0.5/24 dev qmveth0 &&
            ip link set qmveth0 up && ip link set qmveth1 up &&
            ip link add qmveth2 type veth peer name qmveth3 && ip addr add 10.77.1.5/16 dev qmveth2 || return 97 ;;
    many)
        local i
        for i in $(seq 0 10); do
            ip link add qmveth$((2 * i)) type veth peer name qmveth$((2 * i + 1)) &&
                ip addr add 10.77.$((2 * i)).5/24 dev qmveth$((2 * i)) || return 97
            if [ "$i" -lt 10 ]; then ip addr add 10.77.$((2 * i + 1)).5/24 dev qmveth$((2 * i + 1)) || return 97; fi
            ip link set qmveth$((2 * i)) up; ip link set qmveth$((2 * i + 1)) up
        done
        for i in $(seq 1 10); do ip addr add 10.77.$((100 + i)).5/24 dev qmveth0 || return 97; done ;;
    nets-*)
        local n=${1#nets-} k
        [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 20 ] || return 96
        for k in $(seq 1 "$n"); do
            ip link add qmveth$((2 * k - 2)) type veth peer name qmveth$((2 * k - 1)) &&
                ip addr add 10.77.$k.1/24 brd + dev qmveth$((2 * k - 2)) &&
                ip link set qmveth$((2 * k - 2)) up && ip link set qmveth$((2 * k - 1)) up &&
                ip route add local 10.77.$k.128/26 dev lo || return 97
        done ;;
    *) return 96 ;;
    esac
}
