#!/usr/bin/env bash
# Inside a throwaway root (throwaway_root.sh): installs the Debian packages
# from /qm-test/debs with apt-get as a user would, builds the consumer against
# the installed library with pkg-config and with find_package, runs the
# programs, and purges the packages again.  Prints "ok NAME" or "FAIL NAME"
# for each check.
#   debian_in_root.sh VERSION DEBIAN_VERSION
set -uo pipefail
version=$1 debian_version=$2
share=/qm-test
source "$share/common.sh"
packages=(libqm5xxx1 libqm5xxx-dev qm5xxx-tools)
work=$(mktemp -d)

installs() {
    # Everything the packages depend on must be there already: there is no
    # network here.
    apt-get install -y --no-install-recommends "$share"/debs/*.deb
    for p in "${packages[@]}"; do
        [ "$(dpkg-query -W -f '${Status} ${Version}' "$p")" = "install ok installed $debian_version" ]
    done
}

registers_the_library() {
    # The ldconfig trigger has put the library into the loader's cache.
    cached=$(ldconfig -p | awk '$1 == "libqm5xxx.so.1" && !found {print $NF; found = 1}')
    packaged=$(dpkg -L libqm5xxx1 | grep '/libqm5xxx\.so\.1$')
    [ -n "$cached" ] && [ "$(readlink -f "$cached")" = "$(readlink -f "$packaged")" ]
}

consumer_with_pkg_config() {
    [ "$(pkg-config --modversion qm5xxx)" = "$version" ]
    # shellcheck disable=SC2046
    cc -o "$work/consumer-pc" "$share/consumer/consumer.c" $(pkg-config --cflags --libs qm5xxx)
    "$work/consumer-pc"  # no rpath, no LD_LIBRARY_PATH: the system's loader finds it
    # A package of the consumer would depend on this library package.
    mkdir -p "$work/shlibdeps/debian"
    printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' > "$work/shlibdeps/debian/control"
    (cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/consumer-pc") | tee "$work/depends"
    grep -q "libqm5xxx1 (>= $debian_version)" "$work/depends"
}

consumer_with_cmake() {
    cp -r "$share/consumer" "$work/consumer"
    cmake -S "$work/consumer" -B "$work/consumer-build"
    cmake --build "$work/consumer-build"
    "$work/consumer-build/consumer"
    grep -q 'qm5xxx_DIR:PATH=/usr/lib/' "$work/consumer-build/CMakeCache.txt"
}

programs_run() {
    check_tool_versions /usr/bin "$version"
    # The example lab where the help says it is, and good.
    lab=/usr/share/doc/qm5xxx-tools/examples/lab.json
    qm5xxx-sim --help | grep -qF "$lab"
    qm5xxx panel --help | grep -qF "$lab"
    qm5xxx-sim --config "$lab" --check | grep -q "all good"
    # The simulator and the tool, on the loopback interface of this network
    # namespace, which also gets an interface of its own to open the library
    # on (Qm_Open wants one that is not loopback).
    ip link add qm0 type veth peer name qm0p
    ip addr add 10.77.9.1/24 dev qm0
    ip link set qm0 up
    # (the tool gives a digital input of 1 as "on")
    qm5xxx-sim --unit dio@127.0.0.2,di=1 > "$work/sim.log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
        [ "$(qm5xxx dio get-di 127.0.0.2 2>/dev/null)" = on ] && break
        sleep 0.1
    done
    result=$(qm5xxx dio get-di 127.0.0.2)
    kill "$sim"
    wait "$sim" || true
    [ "$result" = on ] || { cat "$work/sim.log"; exit 1; }
}

purges() {
    apt-get purge -y "${packages[@]}"
    # (a "!" would not stop the check under set -e, hence the ifs)
    for p in "${packages[@]}"; do
        if dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q installed; then exit 1; fi
    done
    for f in /usr/include/qm_5xxx.h /usr/bin/qm5xxx /usr/bin/qm5xxx-sim; do
        [ ! -e "$f" ]
    done
    if ls /usr/lib/*/libqm5xxx* /usr/lib/libqm5xxx* 2>/dev/null; then exit 1; fi
    if ldconfig -p | grep libqm5xxx; then exit 1; fi
}

check "apt-get installs the three packages" installs
check "the library is in the loader's cache" registers_the_library
check "a consumer builds with pkg-config and runs" consumer_with_pkg_config
check "a consumer builds with find_package and runs" consumer_with_cmake
check "qm5xxx and qm5xxx-sim run from the package" programs_run
check "apt-get purge removes everything" purges
echo "checks done"
