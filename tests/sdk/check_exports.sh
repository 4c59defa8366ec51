#!/usr/bin/env bash
# Export check of QM_5xxx.dll:
#   check_exports.sh OBJDUMP DLL DEF EXPECTED [PROGRAM...]
# 1. every line of the module-definition file names one of the 32 exports
#    and gives it exactly its function and argument bytes
#    (NAME = FUNCTION@BYTES; a decorated name is "_" FUNCTION@BYTES);
# 2. the DLL's export table holds exactly the names the .def lists;
# 3. all 32 names are listed (the missing ones are named);
# 4. the DLL (and each PROGRAM) imports only DLLs of Windows itself.
# Prints one line per check and "N passed, M failed".
set -uo pipefail
objdump=$1 dll=$2 def=$3 expected=$4
shift 4
passed=0 failed=0
pass() { echo "PASS $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

declare -A bytes function
order=()
while read -r name n fn; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    bytes[$name]=$n
    if [[ -n "$fn" ]]; then function[$name]=$fn
    elif [[ "$name" == _*@* ]]; then f=${name#_}; function[$name]=${f%@*}
    else function[$name]=$name
    fi
    order+=("$name")
done < "$expected"
[ ${#order[@]} -eq 32 ] && pass "the expected list holds 32 names" || fail "the expected list holds ${#order[@]} names, not 32"

# The EXPORTS lines of the .def (comments and blank lines dropped).
declare -A in_def
def_ok=1
while read -r line; do
    line=${line%%;*}
    line=$(sed -E 's/^[[:space:]]+|[[:space:]]+$//g' <<<"$line")
    [[ -z "$line" || "$line" == LIBRARY* || "$line" == EXPORTS ]] && continue
    if ! [[ "$line" =~ ^([A-Za-z0-9_@]+)\ =\ ([A-Za-z0-9_]+)@([0-9]+)$ ]]; then
        fail ".def line not of the form NAME = FUNCTION@BYTES: '$line'"; def_ok=0; continue
    fi
    name=${BASH_REMATCH[1]} fn=${BASH_REMATCH[2]} n=${BASH_REMATCH[3]}
    if [[ -z "${bytes[$name]+x}" ]]; then
        fail ".def exports '$name', which is none of the 32 names"; def_ok=0; continue
    fi
    if [[ -n "${in_def[$name]+x}" ]]; then
        fail ".def lists '$name' twice"; def_ok=0; continue
    fi
    in_def[$name]=1
    want="${function[$name]}@${bytes[$name]}"
    if [[ "$fn@$n" != "$want" ]]; then
        fail ".def gives '$name' as $fn@$n, expected $want"; def_ok=0
    fi
done < <(sed -n '/^EXPORTS/,$p' "$def")
[ $def_ok -eq 1 ] && pass ".def: ${#in_def[@]} names, each with its function and argument bytes"

# The DLL's export table.
table=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
listed=$(printf '%s\n' "${!in_def[@]}" | sort)
if [ -z "$table" ]; then
    fail "no export table in $dll"
elif [ "$table" == "$listed" ]; then
    pass "the DLL exports exactly the $(wc -l <<<"$table") names of the .def"
else
    fail "the DLL's export table differs from the .def:"
    diff <(echo "$listed") <(echo "$table") | sed -n 's/^< /    missing from the DLL: /p; s/^> /    not in the .def: /p'
fi

missing=()
for name in "${order[@]}"; do [[ -n "${in_def[$name]+x}" ]] || missing+=("$name"); done
if [ ${#missing[@]} -eq 0 ]; then
    pass "all 32 names are exported"
else
    fail "not exported (${#missing[@]} of 32): ${missing[*]}"
fi

for program in "$dll" "$@"; do
    name=$(basename "$program")
    [ -f "$program" ] || { fail "no $name"; continue; }
    imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    if [ -z "$imports" ] || grep -qvE '^(kernel32|msvcrt|ws2_32|shell32)\.dll$' <(tr ' ' '\n' <<<"$imports" | sed '/^$/d'); then
        fail "$name needs DLLs beyond the system's: $imports"
    else
        pass "$name imports only system DLLs: $imports"
    fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
