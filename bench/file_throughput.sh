#!/usr/bin/env bash
# Encryption and decryption of one large file (1 GiB unless a size in MiB is given): throughput
# against the single-thread AES-256-GCM + SHA-512 bound measured in the same run, and the peak
# resident memory of each, which must stay under 32 MiB whatever the file size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PALVEX_BUILD_DIR:-build}
size_mib=${1:-1024}
prog=$build/bin/bench_file_throughput

if [ ! -x "$prog" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target bench_file_throughput >/dev/null

echo "=== throughput"
"$prog" run "$size_mib"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-mem-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$prog" input "$work/input.bin" "$size_mib"
cat "$work/input.bin" >/dev/null
sync

peak_kib() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }
echo
echo "=== peak resident memory (/usr/bin/time -v), target < 32 MiB"
/usr/bin/time -v "$prog" help 2>"$work/base.time" || true
sync
/usr/bin/time -v "$prog" encrypt "$work/input.bin" "$work/enc" 2>"$work/enc.time"
sync
/usr/bin/time -v "$prog" roundtrip "$work/input.bin" "$work/rt" 2>"$work/rt.time"
base=$(peak_kib "$work/base.time") enc=$(peak_kib "$work/enc.time") rt=$(peak_kib "$work/rt.time")
awk -v b="$base" -v e="$enc" -v r="$rt" -v s="$size_mib" 'BEGIN {
  printf "the program doing nothing    %6.1f MiB\n", b / 1024
  printf "encrypt %d MiB              %6.1f MiB  %s\n", s, e / 1024, (e < 32768 ? "ok" : "OVER")
  printf "encrypt + decrypt %d MiB    %6.1f MiB  %s\n", s, r / 1024, (r < 32768 ? "ok" : "OVER")
}'
