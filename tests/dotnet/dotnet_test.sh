#!/usr/bin/env bash
# dotnet_test.sh LIBRARY SIM WORK: the .NET interface as a Mono user on Linux
# has it.  Compiles dotnet/Qm5xxx.cs with the test program Qm5xxxTest.cs
# (Debian's mcs, warnings as errors), puts dotnet/Qm5xxx.dll.config beside
# it as its configuration, and runs it under mono against LIBRARY
# (libqm5xxx.so.1, found by the loader through LD_LIBRARY_PATH) and the
# simulator SIM, in a network namespace of its own (units on its loopback).  A library built with
# the sanitizers gets their runtimes preloaded into mono.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/tests/tools/lib.sh"
library=$1 sim=$2 work=$3

command -v mcs >/dev/null && command -v mono >/dev/null || cannot_run "no mcs or mono (Debian: mono-mcs, mono-runtime)"
in_namespace 300 "$0" "$@"
# Loopback for the units, and one network of the namespace's own, which the
# library's start-up needs (its broadcast table).
ip link set lo up
ip link add qd0 type veth peer name qd1 && ip link set qd0 up && ip link set qd1 up &&
    ip addr add 10.77.110.1/24 brd + dev qd0 || { fail "no network in the namespace"; finish; }

rm -rf "$work" && mkdir -p "$work" || exit 1
program=$work/Qm5xxxTest.exe
if ! mcs -nologo -warnaserror -langversion:6 -out:"$program" "$root/dotnet/Qm5xxx.cs" "$here/Qm5xxxTest.cs" >"$work/mcs.log" 2>&1; then
    fail "Qm5xxx.cs and Qm5xxxTest.cs do not compile:"; cat "$work/mcs.log"; finish
fi
pass "Qm5xxx.cs compiles with mcs (C# 6, warnings as errors)"
cp "$root/dotnet/Qm5xxx.dll.config" "$program.config"

units=(dio@127.0.10.1,di=0x5A ai@127.0.10.2,samples=1,ch1=const:1000 ao@127.0.10.3,out1=0 5x60@127.0.10.4,di1=1
       link@127.0.10.5,input=0x55,type=7)
"$sim" --control 127.0.0.1:0 "${units[@]/#/--unit=}" >"$work/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null' EXIT
control=$(sim_ready "$work/sim.log" 15) && [ -n "$control" ] || { fail "the simulator did not come up"; cat "$work/sim.log"; finish; }

preload=()
for runtime in asan ubsan; do
    found=$(ldd "$library" | awk -v r="lib$runtime.so" 'index($1, r) == 1 {print $3}')
    [ -n "$found" ] && preload+=("$found")
done
export LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
[ ${#preload[@]} -gt 0 ] && export LD_PRELOAD="${preload[*]}" ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
timeout 240 mono --debug "$program" "$root/tests/sdk/expected_exports.txt" "$root/include/qm_5xxx_status_list.h" "$control" \
    127.0.10.1 127.0.10.2 127.0.10.3 127.0.10.4 127.0.10.5 >"$work/test.log" 2>&1
status=$?
cat "$work/test.log"
passes=$((passes + $(grep -c '^PASS ' "$work/test.log")))
failures=$((failures + $(grep -c '^FAIL ' "$work/test.log")))
[ $status -eq 0 ] || grep -q '^FAIL ' "$work/test.log" || fail "mono ended with status $status"
finish
