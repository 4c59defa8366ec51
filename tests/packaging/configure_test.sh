#!/usr/bin/env bash
# What the configure step says when a package the build needs is missing:
# it names the Debian package that has it, and without GoogleTest a plain
# build still configures, with the tests left out (unless they were asked
# for).  Each case configures the source tree into a scratch directory with
# that package hidden from find_package (CMAKE_DISABLE_FIND_PACKAGE_<name>).
#   configure_test.sh SOURCE_DIR
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
n=0
while IFS='|' read -r hidden args status pattern; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    out=$(cmake -S "$source" -B "$work/b$n" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_$hidden=ON $args 2>&1); st=$?
    got=$([ "$st" -eq 0 ] && echo ok || echo error)
    if [ "$got" = "$status" ] && grep -qE "$pattern" <<<"$(tr -s ' \n' ' ' <<<"$out")"; then
        echo "ok    without $hidden $args: $status"
    else
        echo "FAIL  without $hidden $args: $got (wanted $status), output: $out"
        failed=1
    fi
done <<'CASES'
CLI11||error|CLI11 is not installed: .* \(Debian: apt-get install libcli11-dev;
nlohmann_json||error|nlohmann_json is not installed: .* \(Debian: apt-get install nlohmann-json3-dev;
GTest||ok|GoogleTest is not installed \(Debian: libgtest-dev\): the tests are not built
GTest|-DQM_BUILD_TESTS=ON|error|GoogleTest is not installed, and QM_BUILD_TESTS asks for the tests \(Debian: apt-get install libgtest-dev
CASES
# Without GoogleTest, and not asked for: no test is configured.
if [ -f "$work/b3/build.ninja" ] && ! grep -q 'qm5xxx_testsupport' "$work/b3/build.ninja"; then
    echo "ok    without GTest: no test program in the build"
else
    echo "FAIL  without GTest: the build has test programs"
    failed=1
fi
exit $failed
