#!/usr/bin/env bash
# headers_test.sh BUILD_DIR C_COMPILER CXX_COMPILER: the public headers as
# users compile them: qm_5xxx.h and qm_5xxx_status.h as C89, C99 and C11
# without a warning, and qm_5xxx_status_list.h in a form of the program's
# own; qm5xxx.hpp before C++17 with one plain error and not a cascade, and
# from C++17 on cleanly; and the installed CMake target gives its C++ users
# C++17 although they ask for less.
set -uo pipefail
build=$1 cc=$2 cxx=$3
include=$(cd "$(dirname "$0")/../../include" && pwd)
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/use.c" <<'EOF'
#include <qm_5xxx.h>
#include <qm_5xxx_status.h>
int main(void)
{
    char text[32];
    int32_t length = (int32_t)sizeof text;
    (void)Qm_Get_DllVersion;
    (void)length;
    (void)text;
    return qm_status_name(QM_E_RECV_TIMEOUT)[0] == 'r' ? 0 : 1;
}
EOF
# Only the status header, its functions unused: no "defined but not used".
printf '#include <qm_5xxx_status.h>\nint main(void) { return 0; }\n' > "$work/unused.c"
# The list in a program's own form, beside the headers that use it: every
# entry counted, each with its enumerator's number (checked as it compiles).
cat > "$work/list.c" <<'EOF'
#include <qm_5xxx.h>
#define QM_STATUS(c_name, code, cxx_name, name, meaning) + (c_name == code)
enum { listed = 0
#include <qm_5xxx_status_list.h>
};
#include <qm_5xxx_status.h>
typedef char every_entry_listed[listed == sizeof qm_status_table / sizeof qm_status_table[0] ? 1 : -1];
int main(void) { return 0; }
EOF
for std in c89 c99 c11; do
    for file in use unused list; do
        if out=$("$cc" -std=$std -pedantic-errors -Wall -Wextra -Werror -I"$include" -c "$work/$file.c" \
                 -o "$work/$file.o" 2>&1); then
            pass "C headers as $std ($file.c)"
        else
            fail "C headers as $std ($file.c): $out"
        fi
    done
done

printf '#include <qm5xxx.hpp>\nint main() { return 0; }\n' > "$work/use.cpp"
out=$("$cxx" -std=c++14 -I"$include" -fsyntax-only "$work/use.cpp" 2>&1); st=$?
errors=$(grep -c ': error' <<<"$out")
if [ "$st" != 0 ] && [ "$errors" = 1 ] && grep -q 'qm5xxx.hpp needs C++17' <<<"$out"; then
    pass "qm5xxx.hpp under C++14: one error saying it needs C++17"
else
    fail "qm5xxx.hpp under C++14: status $st, $errors errors: $(head -5 <<<"$out")"
fi
for std in c++17 c++20; do
    out=$("$cxx" -std=$std -Wall -Wextra -Werror -I"$include" -fsyntax-only "$work/use.cpp" 2>&1) &&
        pass "qm5xxx.hpp under $std" || fail "qm5xxx.hpp under $std: $out"
done

# A C++14 project that links the installed target gets C++17 from it.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component development >"$work/install.log" 2>&1 &&
    cmake --install "$build" --prefix "$prefix" --component runtime >>"$work/install.log" 2>&1 ||
    fail "install: $(cat "$work/install.log")"
if cmake -S "$(dirname "$0")/cxx_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
         -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 &&
   cmake --build "$work/consumer" >"$work/build.log" 2>&1; then
    pass "the CMake target carries C++17 to a C++14 project"
else
    fail "C++14 project with qm5xxx::qm5xxx: $(tail -20 "$work/configure.log" "$work/build.log")"
fi

finish
