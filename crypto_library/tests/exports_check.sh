#!/usr/bin/env bash
# The shared library exports exactly the names of the export list and nothing else; every name
# on the list is defined and declared where callers look for it.
set -euo pipefail
library=$1 map=$2 header=$3 oqs_header=$4
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
status=0
case $library in
  *.dll)
    # The DLL's export table, and the DLLs it needs: Windows' own only, the compiler's runtime
    # being linked in.
    dump=$(x86_64-w64-mingw32-objdump -p "$library")
    actual=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^\t\[/ {print $NF; next} on {on=0}' <<<"$dump" | sort)
    needed=$(sed -n 's/^\tDLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
    for dll in $needed; do
      case $dll in
        kernel32.dll | advapi32.dll | bcrypt.dll | ncrypt.dll | crypt32.dll | ws2_32.dll | user32.dll | msvcrt.dll | api-ms-win-*) ;;
        *) echo "the library needs $dll, which Windows does not provide"; status=1 ;;
      esac
    done
    if [ "$(basename "$library")" != vorn_crypto_ffi.dll ]; then
      echo "the library is named $(basename "$library"), not vorn_crypto_ffi.dll"
      status=1
    fi
    ;;
  *) actual=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sort) ;;
esac
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from the export list (< list, > library):"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
fi
count=$(grep -c '^vorn_' <<<"$expected")
if [ "$count" != 23 ]; then
  echo "the export list holds $count vorn_* entry points, not 23"
  status=1
fi
for name in $expected; do
  case $name in
    vorn_*) file=$header ;;
    *) file=$oqs_header ;;
  esac
  if ! grep -q "\b$name(" "$file"; then
    echo "$name is not declared in $file"
    status=1
  fi
done
exit $status
