#!/usr/bin/env bash
# Check of a Windows SDK zip, from its contents alone:
#   check_sdk.sh ZIP 32|64 WORK
# unpacks ZIP (or the newest QM_5xxx-*-winNN.zip in ZIP, a folder) into WORK
# (emptied first) and checks
#   1. the name (QM_5xxx-VERSION-winNN.zip, VERSION from the CMake project)
#      and the files: bin/ DLL and PDB, the tool qm5xxx.exe and its PDB,
#      lib/ both import libraries, include/ the headers, dotnet/Qm5xxx.cs,
#      README.txt and LICENSE.txt (both with CR LF line ends; README.txt with
#      the Visual Studio steps, the P/Invoke and ctypes declarations of
#      every export and a C# example);
#   2. the DLL: its machine, its version resource (file and product version =
#      the project's, product name, description, company, copyright and
#      licence as LICENSE.txt has them), no path of the build in it, in the
#      tool or in the import libraries; the tool's version resource too;
#   2b. the DLL's make-up: at most 100 KB, imports of kernel32, ws2_32 and
#      msvcrt only and none that scanners flag (thread control, other
#      processes' memory, protection changes, vectored handlers), no DWARF,
#      no TLS callback, no static initialiser (its PDB); the DLL and the tool hardened (ASLR, on x64 with high
#      entropy, DEP; x86: NO_SEH and no SEH frame in the code; Control Flow
#      Guard as README.txt states it), the DLL's stack guard, reproducible
#      time stamps (the repro debug entry); the tool's manifest (asInvoker,
#      no UI access, long paths, UTF-8);
#   3. the PDBs: each the one the DLL or the tool names (file name only, same
#      GUID and age); the DLL's with the library's functions and their source
#      lines; the tool built for the same machine as the DLL;
#   4. QM_5xxx.lib: a short import member for each export (the format of Microsoft's tools);
#   5. msvc_client.c built as Visual Studio builds a program: Microsoft ABI
#      (clang --target=*-windows-msvc), no C runtime, linked by lld-link
#      against QM_5xxx.lib and a kernel32 import library only (x86: with
#      /safeseh); its import table must name exactly the exports.
# Leaves WORK/client/msvc_client.exe with QM_5xxx.dll beside it, to be run
# under Wine by the caller.  Prints one line per check and "N passed, M failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
zip=$1 bits=$2 work=$3
passed=0 failed=0
pass() { echo "PASS $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
finish() { echo "$passed passed, $failed failed"; [ $failed -eq 0 ]; exit; }
check() {  # DESCRIPTION COMMAND...: passes when the command succeeds
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

case $bits in
32) machine=x86 triple=i686-pc-windows-msvc lld_machine=x86 dlltool_machine=i386 ;;
64) machine=x64 triple=x86_64-pc-windows-msvc lld_machine=x64 dlltool_machine=i386:x86-64 ;;
*) echo "usage: check_sdk.sh ZIP 32|64 WORK" >&2; exit 2 ;;
esac
version=$(sed -n 's/^project(qm5xxx VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=QM_5xxx-$version-win$bits

# ------------------------------------------------------------- 1. contents
rm -rf "$work"; mkdir -p "$work"
if [ -d "$zip" ]; then
    found=$(ls -t "$zip"/QM_5xxx-*-win"$bits".zip 2>/dev/null | head -1)
    [ -n "$found" ] || { fail "no QM_5xxx-*-win$bits.zip in $zip"; finish; }
    zip=$found
fi
if [ "$(basename "$zip")" = "$name.zip" ]; then pass "the zip is named $name.zip"
else fail "the zip is $(basename "$zip"), not $name.zip"; fi
(cd "$work" && cmake -E tar xf "$zip") || { fail "cannot unpack $zip"; finish; }
sdk=$work/$name
[ -d "$sdk" ] || { fail "no folder $name in the zip"; finish; }
missing=()
for f in README.txt LICENSE.txt bin/QM_5xxx.dll bin/QM_5xxx.pdb bin/qm5xxx.exe bin/qm5xxx.pdb lib/QM_5xxx.lib \
         lib/libQM_5xxx.dll.a include/qm_5xxx.h include/qm_5xxx_status.h include/qm_5xxx_status_list.h \
         dotnet/Qm5xxx.cs; do
    [ -s "$sdk/$f" ] || missing+=("$f")
done
if [ ${#missing[@]} -eq 0 ]; then pass "the zip holds the DLL, the tool, their PDBs, both import libraries, the headers and README.txt"
else fail "missing from the zip: ${missing[*]}"; fi
[ -s "$sdk/bin/QM_5xxx.dll" ] || finish
readme_has() { grep -q 'Additional Dependencies: add QM_5xxx.lib' "$sdk/README.txt" &&
               grep -q 'GetProcAddress(dll, "_Qm_Set_PortNo@4")' "$sdk/README.txt" &&
               grep -q -- '-1009  *QM_E_REFUSED' "$sdk/README.txt" &&
               grep -qF 'bin\qm5xxx.exe' "$sdk/README.txt"; }
check "README.txt has the Visual Studio steps, GetProcAddress with the exact names, the status codes and the tool" readme_has
# crlf FILE: every line of FILE ends with CR LF.
crlf() { [ -s "$1" ] && ! grep -q $'[^\r]$' "$1" && ! grep -q '^$' "$1" && [ "$(tail -c1 "$1" | od -An -c | tr -d ' ')" = '\n' ]; }
for f in README.txt LICENSE.txt dotnet/Qm5xxx.cs; do check "$f has CR LF line ends" crlf "$sdk/$f"; done
exported=$(grep -vE '^#|^$' "$here/expected_exports.txt" | awk '{print $1}')
export_count=$(wc -w <<<"$exported")
declarations_of() {  # KIND PATTERN (NAME stands for each exported name): the names without one
    local name missing=()
    for name in $exported; do grep -qF "${2//NAME/$name}" "$sdk/README.txt" || missing+=("$name"); done
    if [ ${#missing[@]} -eq 0 ]; then pass "README.txt declares all $export_count for $1 by their exported names"
    else fail "README.txt lacks the $1 declarations of: ${missing[*]}"; fi
}
declarations_of P/Invoke 'EntryPoint = "NAME", CallingConvention = StdCall'
declarations_of ctypes 'function("NAME"'
readme_dotnet() { grep -qF 'CallingConvention StdCall = CallingConvention.StdCall;' "$sdk/README.txt" &&
                  grep -qF 'ctypes.WinDLL(' "$sdk/README.txt" && grep -qF 'using (var library = new Library())' "$sdk/README.txt" &&
                  grep -qF 'dotnet\Qm5xxx.cs' "$sdk/README.txt"; }
check "README.txt has the C# example, the stdcall P/Invoke and WinDLL for ctypes" readme_dotnet
dotnet_entries() {
    local entries
    entries=$(grep -o 'EntryPoint = "[^"]*"' "$sdk/dotnet/Qm5xxx.cs" | sed 's/EntryPoint = "\(.*\)"/\1/' | sort)
    [ "$entries" = "$(sort <<<"$exported")" ] && [ "$(grep -c 'CallingConvention = CallingConvention.StdCall' "$sdk/dotnet/Qm5xxx.cs")" -eq "$export_count" ]
}
check "dotnet/Qm5xxx.cs declares the $export_count exports by their exported names, stdcall" dotnet_entries
license_name=$(head -1 "$sdk/LICENSE.txt" | tr -d '\r')
copyright=$(grep -m1 '^Copyright (c) [0-9]* ' "$sdk/LICENSE.txt" | tr -d '\r')
company=$(sed -E 's/^Copyright \(c\) [0-9]+ //' <<<"$copyright")

# ---------------------------------------------------------------- 2. DLL
info=$(python3 "$here/pe_info.py" "$sdk/bin/QM_5xxx.dll") || { fail "pe_info.py cannot read the DLL"; finish; }
value() { sed -n "s/^$1 //p" <<<"$info"; }
check "the DLL is for $machine" test "$(value machine)" = "$machine"
want_fixed=$version; while [ "$(tr -cd . <<<"$want_fixed" | wc -c)" -lt 3 ]; do want_fixed=$want_fixed.0; done
resource_ok=1
for pair in "fixed-file-version $want_fixed" "fixed-product-version $want_fixed" "string FileVersion $version" \
            "string ProductVersion $version" "string ProductName QM_5xxx" "string OriginalFilename QM_5xxx.dll"; do
    grep -qxF "$pair" <<<"$info" || { fail "version resource: no '$pair' (has: $(grep -E '^(fixed|string)' <<<"$info" | tr '\n' ';'))"; resource_ok=0; }
done
grep -qE "^string FileDescription .*\($bits-bit\)" <<<"$info" || { fail "version resource: no $bits-bit FileDescription"; resource_ok=0; }
[ $resource_ok -eq 1 ] && pass "version resource: version $version, product QM_5xxx, $(value 'string FileDescription')"
# The vendor's strings of a version resource (INFO, WHAT): company,
# copyright and licence as LICENSE.txt has them.
vendor_strings() {
    local pair missing=()
    [ -n "$license_name" ] && [ -n "$copyright" ] || { fail "LICENSE.txt has no licence name or copyright line"; return; }
    for pair in "string CompanyName $company" "string LegalCopyright $copyright" "string Comments $license_name"; do
        grep -qxF "$pair" <<<"$1" || missing+=("'$pair'")
    done
    if [ ${#missing[@]} -eq 0 ]; then pass "$2's version resource: $company, $copyright, $license_name"
    else fail "$2's version resource lacks ${missing[*]}"; fi
}
vendor_strings "$info" "the DLL"
leaks=()
for f in bin/QM_5xxx.dll bin/qm5xxx.exe lib/QM_5xxx.lib lib/libQM_5xxx.dll.a; do
    [ -f "$sdk/$f" ] && grep -qF "$root" "$sdk/$f" && leaks+=("$f")
done
if [ ${#leaks[@]} -eq 0 ]; then pass "no path of the build in the DLL, the tool or the import libraries"
else fail "the build's path ($root) is inside: ${leaks[*]}"; fi

# ---------------------------------------------------------- 2b. make-up
size=$(value size)
check "the DLL is at most 100 KB ($size bytes)" test "${size:-999999}" -le 102400
dlls=$(sed -n 's/^import \([^ ]*\) .*/\1/p' <<<"$info" | sort -u | tr '\n' ' ')
check "the DLL imports from kernel32, ws2_32 and msvcrt only ($dlls)" \
    test -z "$(tr ' ' '\n' <<<"$dlls" | grep -vxE 'kernel32\.dll|ws2_32\.dll|msvcrt\.dll|')"
flagged=$(sed -n 's/^import [^ ]* //p' <<<"$info" | grep -xE 'SuspendThread|ResumeThread|GetThreadContext|SetThreadContext|OpenProcess|OpenThread|VirtualProtect(Ex)?|VirtualAlloc(Ex)?|WriteProcessMemory|ReadProcessMemory|CreateRemoteThread(Ex)?|AddVectoredExceptionHandler|AddVectoredContinueHandler|SetUnhandledExceptionFilter|LoadLibrary[AW]?|LoadLibraryEx[AW]|GetProcAddress' | tr '\n' ' ')
check "the DLL imports nothing that controls threads, other processes or memory protection${flagged:+ (it does: $flagged)}" test -z "$flagged"
# The TLS directory (llvm-readobj), and its list of callbacks (pe_info.py
# follows AddressOfCallBacks to the list's terminating zero).
tls_directory=$(llvm-readobj --coff-tls-directory "$sdk/bin/QM_5xxx.dll" 2>/dev/null |
    sed -n 's/^ *\(StartAddressOfRawData\|EndAddressOfRawData\|AddressOfCallBacks\): *//p' | tr '\n' ' ')
read -r tls_start tls_end tls_callbacks <<<"$tls_directory"
if [ -n "$tls_start" ]; then tls_what="TLS template of $((tls_end - tls_start)) bytes, callback list at $tls_callbacks"
else tls_what="no TLS directory"; fi
check "the DLL has no TLS callback ($tls_what: $(value tls))" grep -qxE 'tls (none|callbacks 0)' <<<"$info"
# hardened INFO WHAT: ASLR and DEP; x64: high entropy; x86: NO_SEH and no
# SEH frame in FILE's code; stripped of DWARF; its time stamp reproducible.
hardened() {
    local info=$1 what=$2 file=$3 missing=() frames
    for flag in DYNAMIC_BASE NX_COMPAT; do grep -qx "characteristic $flag" <<<"$info" || missing+=("$flag"); done
    [ "$bits" = 64 ] && ! grep -qx 'characteristic HIGH_ENTROPY_VA' <<<"$info" && missing+=(HIGH_ENTROPY_VA)
    if [ ${#missing[@]} -eq 0 ]; then pass "$what: ASLR$([ "$bits" = 64 ] && echo ' with high entropy') and DEP"
    else fail "$what lacks ${missing[*]}"; fi
    if [ "$bits" = 32 ]; then
        # A frame handler is registered by a store to fs:[0], the head of
        # the thread's handler chain.
        frames=$(llvm-objdump -d --no-show-raw-insn "$file" 2>/dev/null | grep -cE 'mov[a-z]* +%[a-z]+, *%fs:0(x0)?$')
        if grep -qx 'characteristic NO_SEH' <<<"$info" && [ "$frames" -eq 0 ]; then
            pass "$what: NO_SEH, and no SEH frame in the code"
        elif ! grep -qx 'load-config none' <<<"$info"; then
            pass "$what: a load configuration with the SafeSEH table"
        else
            fail "$what: neither a SafeSEH table nor the NO_SEH mark fits (NO_SEH: $(grep -c 'characteristic NO_SEH' <<<"$info"), SEH frames: $frames)"
        fi
    fi
    if grep -qx 'characteristic GUARD_CF' <<<"$info"; then
        check "$what: Control Flow Guard, with its load configuration" test "$(sed -n 's/^load-config //p' <<<"$info")" != none
    else
        check "$what: no Control Flow Guard, as README.txt says" grep -qF 'Control Flow Guard is' "$sdk/README.txt"
    fi
    debug=$(grep '^section \.debug_' <<<"$info" | awk '{print $2}' | tr '\n' ' ')
    check "$what: no DWARF${debug:+ (has $debug)}" test -z "$debug"
    check "$what: its time stamp is a hash of its contents (the repro debug entry)" grep -qx 'debug repro' <<<"$info"
}
hardened "$info" "the DLL" "$sdk/bin/QM_5xxx.dll"
# The DLL is linked without the runtime's start-up code: a static
# initialiser (or destructor) in it would never run.
initialisers=$(llvm-pdbutil dump -symbols "$sdk/bin/QM_5xxx.pdb" 2>/dev/null |
    grep -oE '`(_GLOBAL__sub_I_|_GLOBAL__sub_D_|__cxx_global_var_init|__tls_init|__dtor_)[^`]*`' | sort -u | tr '\n' ' ')
check "the DLL has nothing to construct or destroy at load (no initialiser in its PDB${initialisers:+: $initialisers})" \
    test -z "$initialisers"
runtime=$(llvm-pdbutil dump -publics "$sdk/bin/QM_5xxx.pdb" 2>/dev/null | grep -oE '`[^`]*`' |
    grep -E '^`_*(pthread_|__cxa_|_Unwind_|__gxx_|_ZSt|__emutls|__mingwthr_|_pei386_runtime_relocator)' | tr '\n' ' ')
check "the DLL holds nothing of winpthreads, the C++ runtime or the runtime's start-up code${runtime:+ (it does: $runtime)}" \
    test -z "$runtime"
guard=$(llvm-pdbutil dump -publics "$sdk/bin/QM_5xxx.pdb" 2>/dev/null | grep -cE '`_?__stack_chk_(guard|fail)`')
check "the DLL checks a stack guard of its own (__stack_chk_guard and __stack_chk_fail in its PDB)" test "$guard" -ge 2
if [ -f "$sdk/bin/qm5xxx.exe" ] && tool_info=$(python3 "$here/pe_info.py" "$sdk/bin/qm5xxx.exe"); then
    hardened "$tool_info" qm5xxx.exe "$sdk/bin/qm5xxx.exe"
    manifest_ok=1
    for pair in "manifest level asInvoker" "manifest uiAccess false" "manifest longPathAware true" "manifest activeCodePage UTF-8"; do
        grep -qxF "$pair" <<<"$tool_info" || { fail "qm5xxx.exe's manifest: no '$pair'"; manifest_ok=0; }
    done
    [ $manifest_ok -eq 1 ] && pass "qm5xxx.exe's manifest: asInvoker, no UI access, long paths, UTF-8"
    tool_ok=1
    for pair in "fixed-file-version $want_fixed" "string FileVersion $version" "string ProductName QM_5xxx" \
                "string OriginalFilename qm5xxx.exe"; do
        grep -qxF "$pair" <<<"$tool_info" || { fail "qm5xxx.exe's version resource: no '$pair'"; tool_ok=0; }
    done
    [ $tool_ok -eq 1 ] && pass "qm5xxx.exe's version resource: version $version, qm5xxx.exe"
    vendor_strings "$tool_info" qm5xxx.exe
fi

# --------------------------------------------------------------- 3. PDBs
# pdb_matches WHAT INFO PDB: the CodeView record in INFO (pe_info.py's
# output) names the file PDB beside it, by its file name, GUID and age.
pdb_matches() {
    local what=$1 info=$2 pdb=$3 pdb_name pdb_guid pdb_age summary
    read -r pdb_name pdb_guid pdb_age <<<"$(sed -n 's/^pdb //p' <<<"$info")"
    summary=$(llvm-pdbutil dump -summary "$sdk/bin/$pdb" 2>&1)
    if [ "$pdb_name" = "$pdb" ] && grep -qF "GUID: $pdb_guid" <<<"$summary" && grep -qE "Age: $pdb_age$" <<<"$summary"; then
        pass "$what names $pdb by its file name, GUID $pdb_guid and age $pdb_age match"
    else
        fail "$what and $pdb do not match: $what names '$pdb_name' $pdb_guid age $pdb_age; the PDB: $(grep -E 'GUID|Age' <<<"$summary" | tr -s ' ' | tr '\n' ' ')"
    fi
}
pdb_matches "the DLL" "$info" QM_5xxx.pdb
symbols=$(llvm-pdbutil dump -symbols "$sdk/bin/QM_5xxx.pdb" 2>/dev/null | grep -c 'S_GPROC32 .*`Qm_\(IO_Get_Di\|5308_AD_Get\|Set_PortNo\)`')
lines=$(llvm-pdbutil dump -l "$sdk/bin/QM_5xxx.pdb" 2>/dev/null | grep -c 'src/units/digital_io\.cpp')
if [ "$symbols" -ge 3 ] && [ "$lines" -ge 1 ]; then pass "the PDB has the library's functions and their source lines"
else fail "the PDB lacks the library's functions ($symbols of 3) or source lines ($lines)"; fi
if [ ! -f "$sdk/bin/qm5xxx.exe" ]; then
    fail "no qm5xxx.exe to check"
elif tool_info=$(python3 "$here/pe_info.py" "$sdk/bin/qm5xxx.exe"); then
    check "qm5xxx.exe is for $machine" test "$(sed -n 's/^machine //p' <<<"$tool_info")" = "$machine"
    pdb_matches qm5xxx.exe "$tool_info" qm5xxx.pdb
else
    fail "pe_info.py cannot read qm5xxx.exe"
fi

# ------------------------------------------------------ 4. import library
members=$(llvm-readobj "$sdk/lib/QM_5xxx.lib" 2>/dev/null | grep -c '^Format: COFF-import-file')
check "QM_5xxx.lib has $export_count short import members ($members)" test "$members" -eq "$export_count"

# --------------------------------------------------------- 5. MSVC client
client=$work/client
mkdir -p "$client"
if [ "$bits" = 32 ]; then
    printf 'LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n    GetCommandLineA@0\n    ExitProcess@4\n' >"$client/kernel32.def"
    kill_at=-k safeseh=/safeseh
else
    printf 'LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle\n    WriteFile\n    GetCommandLineA\n    ExitProcess\n' >"$client/kernel32.def"
    kill_at="" safeseh=""
fi
# shellcheck disable=SC2086
if llvm-dlltool -m $dlltool_machine $kill_at -d "$client/kernel32.def" -l "$client/kernel32.lib" &&
   clang --target=$triple -ffreestanding -O1 -Wall -Wextra -Werror -I"$sdk/include" -c "$here/msvc_client.c" \
         -o "$client/msvc_client.obj" >"$client/build.log" 2>&1 &&
   lld-link /nologo /machine:$lld_machine $safeseh /subsystem:console /entry:mainCRTStartup /nodefaultlib \
         "$client/msvc_client.obj" "$sdk/lib/QM_5xxx.lib" "$client/kernel32.lib" /out:"$client/msvc_client.exe" \
         >>"$client/build.log" 2>&1; then
    pass "msvc_client builds for $triple from the zip and links against QM_5xxx.lib${safeseh:+ with $safeseh}"
    cp "$sdk/bin/QM_5xxx.dll" "$client/"
    imported=$(llvm-readobj --coff-imports "$client/msvc_client.exe" |
        awk '/Name: /{dll=$2} /Symbol: /{if (tolower(dll) == "qm_5xxx.dll") print $2}' | sort)
    expected=$(grep -vE '^#|^$' "$here/expected_exports.txt" | awk '{print $1}' | sort)
    if [ "$imported" = "$expected" ]; then pass "msvc_client imports exactly the $export_count exported names from QM_5xxx.dll"
    else
        fail "msvc_client's imports from QM_5xxx.dll differ from the $export_count exports:"
        diff <(echo "$expected") <(echo "$imported") | sed -n 's/^< /    not imported: /p; s/^> /    imported, not exported: /p'
    fi
else
    fail "msvc_client does not build from the zip:"
    sed 's/^/    /' "$client/build.log" | head -20
fi
finish
