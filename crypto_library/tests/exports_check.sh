#!/usr/bin/env bash
# The shared library exports exactly the names of the export list and nothing else; every name
# on the list is defined and declared where callers look for it.
set -euo pipefail
library=$1 map=$2 header=$3 oqs_header=$4
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
actual=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sort)
status=0
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from the export list (< list, > library):"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
fi
count=$(grep -c '^vorn_' <<<"$expected")
if [ "$count" != 20 ]; then
  echo "the export list holds $count vorn_* entry points, not 20"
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
