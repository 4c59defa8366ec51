#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a consumer
# against it twice: with pkg-config and with find_package(qm5xxx).  Every
# version there (library file and SONAME, pkg-config, CMake package, the
# programs) must be the project's VERSION.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER VERSION [EXTRA_FLAGS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$1 source=$2 cc=$3 version=$4 flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# The usual places.
for f in include/qm_5xxx.h include/qm_5xxx_status.h include/qm_5xxx_status_list.h bin/qm5xxx bin/qm5xxx-sim; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
lib=$(find "$prefix" -name 'libqm5xxx.so.*.*.*' | head -1)
[ -n "$lib" ] || fail "no versioned shared library"
libdir=$(dirname "$lib")
[ -L "$libdir/libqm5xxx.so" ] || fail "no development link libqm5xxx.so"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[[ "$soname" =~ ^libqm5xxx\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"
[ -L "$libdir/$soname" ] || fail "no link $soname"
pcdir=$(dirname "$(find "$prefix" -name qm5xxx.pc | head -1)")
[ -f "$pcdir/qm5xxx.pc" ] || fail "no qm5xxx.pc"
[ -f "$(find "$prefix" -name qm5xxxConfig.cmake | head -1)" ] || fail "no qm5xxxConfig.cmake"

# One version: the project's, everywhere.
[ "$(basename "$lib")" = "libqm5xxx.so.$version" ] || fail "library file $(basename "$lib"), version $version"
[ "$soname" = "libqm5xxx.so.${version%%.*}" ] || fail "SONAME $soname for version $version"
grep -q "^Version: $version\$" "$pcdir/qm5xxx.pc" || fail "qm5xxx.pc is not version $version"
grep -q "set(PACKAGE_VERSION \"$version\")" "$(find "$prefix" -name qm5xxxConfigVersion.cmake)" ||
    fail "qm5xxxConfigVersion.cmake is not version $version"
check_tool_versions "$prefix/bin" "$version" || fail "the installed programs' versions"

# The installed programs run from the prefix alone.
"$prefix/bin/qm5xxx" --help >/dev/null || fail "installed qm5xxx does not run"
"$prefix/bin/qm5xxx-sim" --kinds >/dev/null || fail "installed qm5xxx-sim does not run"

# A C++ header, when there is one, stands on its own.
if [ -f "$prefix/include/qm5xxx.hpp" ]; then
    echo '#include <qm5xxx.hpp>' > "$work/hpp.cpp"
    c++ -std=c++17 -fsyntax-only -I"$prefix/include" "$work/hpp.cpp" || fail "qm5xxx.hpp does not compile alone"
fi

# 1. pkg-config
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --modversion qm5xxx)" != "" ] || fail "pkg-config does not know qm5xxx"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/consumer-pc" "$source/consumer.c" $(pkg-config --cflags --libs qm5xxx) \
    -Wl,-rpath,"$(pkg-config --variable=libdir qm5xxx)" || fail "pkg-config build"
objdump -p "$work/consumer-pc" | grep -q "NEEDED *$soname" || fail "consumer does not need $soname"
"$work/consumer-pc" || fail "pkg-config consumer run"

# 2. CMake package
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "find_package(qm5xxx)"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "CMake build"; }
"$work/cmake-build/consumer" || fail "CMake consumer run"
grep -q "$prefix" "$work/cmake-build/CMakeCache.txt" || fail "CMake consumer did not use the prefix"
echo "packaging ok: $soname, pkg-config and find_package"
