#!/usr/bin/env bash
# The program reaches the crypto library only through the C ABI of the library it opens by name:
# no file given here may define or refer to a symbol of the library's C++ core (vorn::), which
# would mean the core was linked in beside the loaded library.
set -euo pipefail
status=0
for file in "$@"; do
  symbols=$(nm -C "$file")
  # A stripped file would pass without a look.
  if [ -z "$symbols" ]; then
    echo "$(basename "$file") has no symbol table to read"
    status=1
    continue
  fi
  found=$(grep -F 'vorn::' <<<"$symbols" | sed 's/^[0-9a-f ]*//' | sort -u || true)
  if [ -n "$found" ]; then
    echo "$(basename "$file") holds $(wc -l <<<"$found") symbols of the crypto library's core:"
    head -n 10 <<<"$found"
    status=1
  fi
done
exit $status
