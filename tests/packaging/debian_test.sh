#!/usr/bin/env bash
# The Debian packages that cpack made in BUILD_DIR: names, control fields and
# dependencies, contents against the install components, copyright and
# changelog, lintian; then installed with apt-get in a throwaway root
# (throwaway_root.sh, debian_in_root.sh).  Where no throwaway root can be made
# the packages are unpacked instead and a consumer is built against the
# unpacked tree; under CI=true that counts as a failure.  Prints "ok NAME" or
# "FAIL NAME" per check and ends with "debian: P passed, F failed".
#   debian_test.sh BUILD_DIR VERSION DEBIAN_REVISION
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
build=$(cd "$1" && pwd) version=$2 revision=$3
debian_version=$version-$revision
arch=$(dpkg --print-architecture)
packages=(libqm5xxx1 libqm5xxx-dev qm5xxx-tools)
declare -A component=([libqm5xxx1]=runtime [libqm5xxx-dev]=development [qm5xxx-tools]=tools)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results
: > "$results"

deb() { echo "$build/${1}_${debian_version}_$arch.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

names() {
    for p in "${packages[@]}"; do [ -f "$(deb "$p")" ] || { echo "no $(deb "$p")"; exit 1; }; done
    # and no others next to them
    [ "$(find "$build" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3 ]
}

control_fields() {
    for p in "${packages[@]}"; do
        [ "$(field "$p" Package)" = "$p" ]
        [ "$(field "$p" Version)" = "$debian_version" ]
        [ "$(field "$p" Architecture)" = "$arch" ]
        field "$p" Maintainer | grep -q '^[^<]\+ <[^>]\+@[^>]\+>$'
        [ -n "$(field "$p" Section)" ]
        [ "$(field "$p" Description | wc -l)" -gt 2 ]  # a synopsis and a long description
    done
    # Dependencies: from dpkg-shlibdeps, and the exact library version.
    field libqm5xxx1 Depends | grep -q 'libc6 (>= '
    field libqm5xxx-dev Depends | grep -qx "libqm5xxx1 (= $debian_version)"
    # The tools have the library linked in: they depend on what they link.
    field qm5xxx-tools Depends | grep -q "^libc6 (>= [^)]*), .*libstdc++6"
    ! field qm5xxx-tools Depends | grep -q libqm5xxx1
}

library_control_files() {
    dpkg-deb --ctrl-tarfile "$(deb libqm5xxx1)" | tar -xO ./shlibs | tee /dev/stderr |
        grep -qx "libqm5xxx 1 libqm5xxx1 (>= $debian_version)"
    dpkg-deb --ctrl-tarfile "$(deb libqm5xxx1)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'
    # The trigger, and no maintainer script that runs ldconfig besides.
    ! dpkg-deb --ctrl-tarfile "$(deb libqm5xxx1)" | tar -t | grep -Eq '(postinst|postrm)$'
}

contents_are_the_components() {
    # Each package holds exactly what its install component installs under
    # /usr (files and links; directories aside).
    for p in "${packages[@]}"; do
        rm -rf "$work/stage"
        DESTDIR="$work/stage" cmake --install "$build" --component "${component[$p]}" --prefix /usr >/dev/null
        (cd "$work/stage" && find . ! -type d | sort) > "$work/installed"
        dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/packaged"
        diff -u "$work/installed" "$work/packaged"
    done
    # And what belongs where.
    for p in "${packages[@]}"; do dpkg-deb -c "$(deb "$p")" > "$work/$p.list"; done
    has() {
        grep -q "$2" "$work/$1.list" || { echo "$1 lacks $2"; exit 1; }
    }
    has libqm5xxx1 "^-.* ./usr/lib/.*libqm5xxx\.so\.$version\$"
    has libqm5xxx1 "^l.* ./usr/lib/.*libqm5xxx\.so\.1 -> libqm5xxx\.so\.$version\$"
    has libqm5xxx-dev '^l.* ./usr/lib/.*libqm5xxx\.so -> libqm5xxx\.so\.1$'
    for f in usr/include/qm_5xxx.h usr/include/qm_5xxx_status.h usr/include/qm_5xxx_status_list.h \
             'usr/lib/.*pkgconfig/qm5xxx\.pc' 'usr/lib/.*cmake/qm5xxx/qm5xxxConfig\.cmake'; do
        has libqm5xxx-dev " \./$f\$"
    done
    has qm5xxx-tools '^-rwxr-xr-x .* \./usr/bin/qm5xxx$'
    has qm5xxx-tools '^-rwxr-xr-x .* \./usr/bin/qm5xxx-sim$'
    for f in usr/share/man/man1/qm5xxx.1.gz usr/share/man/man1/qm5xxx-sim.1.gz usr/share/man/man7/qm5xxx-json.7.gz \
             usr/share/bash-completion/completions/qm5xxx usr/share/zsh/vendor-completions/_qm5xxx \
             usr/share/doc/qm5xxx-tools/examples/lab.json; do
        has qm5xxx-tools " \./$f\$"
    done
}

copyright_and_changelog() {
    licence_line=$(sed -n 3p "$here/../../LICENSE")  # the copyright line
    for p in "${packages[@]}"; do
        rm -rf "$work/x" && dpkg-deb -x "$(deb "$p")" "$work/x"
        copyright=$work/x/usr/share/doc/$p/copyright
        grep -q '^License: Expat$' "$copyright"
        grep -qF " $licence_line" "$copyright"
        grep -q 'THE SOFTWARE IS PROVIDED "AS IS"' "$copyright"
        zcat "$work/x/usr/share/doc/$p/changelog.Debian.gz" | head -1 | grep -qF "$p ($debian_version) "
    done
}

lintian_is_clean() {
    # No errors, and of the warnings only this one, and why:
    #   initial-upload-closes-no-bugs  these packages are not uploaded to Debian
    # The hardening tags are looked for by name as well (as informational
    # ones they would not count), since the build's defaults give them.
    lintian --no-cfg --fail-on none -I "$(deb libqm5xxx1)" "$(deb libqm5xxx-dev)" "$(deb qm5xxx-tools)" 2>&1 |
        grep -v '^running with root privileges' | tee "$work/lintian"
    accepted='initial-upload-closes-no-bugs'
    if grep -E '^[EW]: ' "$work/lintian" | grep -Evq "^W: [^ ]+ ($accepted) "; then exit 1; fi
    if grep -Eq 'hardening-no-|maintscript-calls-ldconfig' "$work/lintian"; then exit 1; fi
}

# Without a throwaway root: the packages unpacked side by side, a consumer
# built against that tree with pkg-config and with find_package, the programs
# run from it.
unpacked_tree() {
    tree=$work/tree
    for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$tree"; done
    pc=$(dirname "$(find "$tree" -name qm5xxx.pc)")
    [ "$(PKG_CONFIG_LIBDIR=$pc pkg-config --modversion qm5xxx)" = "$version" ]
    # shellcheck disable=SC2046
    cc -o "$work/consumer-pc" "$here/consumer/consumer.c" \
        $(PKG_CONFIG_LIBDIR=$pc PKG_CONFIG_SYSROOT_DIR=$tree pkg-config --cflags --libs qm5xxx)
    libdir=$(dirname "$(find "$tree" -name 'libqm5xxx.so.1')")
    LD_LIBRARY_PATH=$libdir "$work/consumer-pc"
    cmake -S "$here/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$tree/usr" >/dev/null
    cmake --build "$work/consumer-build" >/dev/null
    LD_LIBRARY_PATH=$libdir "$work/consumer-build/consumer"
    check_tool_versions "$tree/usr/bin" "$version"
}

check "three packages named for version $debian_version" names
check "control fields and dependencies" control_fields
check "the library package's shlibs and ldconfig trigger" library_control_files
check "each package holds its install component" contents_are_the_components
check "every package carries the licence and a changelog" copyright_and_changelog
check "lintian finds nothing of substance" lintian_is_clean

# Installed as a user would, in a throwaway root.
share=$work/share
mkdir -p "$share/debs"
for p in "${packages[@]}"; do cp "$(deb "$p")" "$share/debs/"; done
cp -r "$here/consumer" "$share/consumer"
cp "$here/common.sh" "$here/debian_in_root.sh" "$share/"
status=0
"$here/throwaway_root.sh" "$share" /bin/bash /qm-test/debian_in_root.sh "$version" "$debian_version" \
    > "$work/in-root" 2> "$work/in-root.err" || status=$?
cat "$work/in-root"
grep -E '^(ok|FAIL) ' "$work/in-root" >> "$results"
if [ "$status" -eq 90 ]; then
    echo "no throwaway root: $(cat "$work/in-root.err")"
    check "unpacked, a consumer builds against the tree" unpacked_tree
    if [ "${CI:-}" = true ]; then
        echo "FAIL the packages installed in a throwaway root (under CI=true it must be had)" | tee -a "$results"
    fi
elif [ "$status" -ne 0 ] || ! grep -qx 'checks done' "$work/in-root"; then
    sed 's/^/    /' "$work/in-root.err" | tail -20
    echo "FAIL the checks in the throwaway root ran to the end (status $status)" | tee -a "$results"
fi

passed=$(grep -c '^ok ' "$results")
failed=$(grep -c '^FAIL ' "$results")
echo "debian: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
