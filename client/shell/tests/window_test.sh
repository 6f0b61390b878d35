#!/usr/bin/env bash
# Starts the real program in a private X server and checks its window from the outside:
# title, size, position in the middle of the screen and a size that cannot change.
# For an installed copy, PALVEX_WINDOW_TREE names the tree whose crypto library it must load, and
# PALVEX_WINDOW_FORBIDDEN (folders separated by ':') where no file it maps or holds open may be.
set -euo pipefail
palvex=$1
failing_library=${2:-}

source "$(dirname "$0")/private_x.sh"

check() {
  local palvex=$1 log id geometry hints
  log=$(mktemp)
  # The loader names every library it loads: the program is not dumpable, so for anyone but root
  # its /proc maps and descriptors cannot be read.
  QT_QPA_PLATFORM=xcb LD_DEBUG=libs "$palvex" >"$log" 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null || true; rm -f '$log'; cleanup_x" EXIT
  id=""
  for _ in $(seq 150); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"PALVEX"/ {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then break; fi
    id=""
    if ! kill -0 $pid 2>/dev/null; then echo "palvex ended early:"; cat "$log"; return 1; fi
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no window titled PALVEX appeared"; cat "$log"; return 1; }
  geometry=$(xwininfo -id "$id")
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  fail=0
  expect() { if ! grep -q -- "$2" <<<"$1"; then echo "expected '$2' in:"; echo "$1"; fail=1; fi; }
  expect "$geometry" 'Width: 450$'
  expect "$geometry" 'Height: 800$'
  expect "$geometry" 'Absolute upper-left X:  415$'
  expect "$geometry" 'Absolute upper-left Y:  112$'
  expect "$hints" 'minimum size: 450 by 800'
  expect "$hints" 'maximum size: 450 by 800'
  expect "$(xprop -id "$id" _NET_WM_NAME)" '"PALVEX"'
  # Motif hints: the second field lists the window functions; 0x10 would offer maximizing.
  local functions
  functions=$(xprop -id "$id" _MOTIF_WM_HINTS | awk -F'[=,]' '{gsub(/ /, "", $3); print $3}')
  if [ -z "$functions" ] || (( functions & 0x10 )); then
    echo "the window offers maximizing (motif functions: ${functions:-none})"
    fail=1
  fi
  if [ -n "${PALVEX_WINDOW_TREE:-}" ]; then
    local files library folder inherited
    # Files this script holds open (a test runner's log) are passed on to palvex; they do not count.
    inherited=$(find /proc/$$/fd -type l -exec readlink {} + 2>/dev/null || true)
    files=$( (sed -n 's|^[[:space:]]*[0-9]*:[[:space:]]*calling init: \(/.*\)$|\1|p' "$log" | xargs -r readlink -m
      sed -n 's|^[^/]*\(/.*\)$|\1|p' /proc/$pid/maps 2>/dev/null
      find /proc/$pid/fd -type l -exec readlink {} + 2>/dev/null) |
      sort -u | grep -vxF -- "${inherited:-/}" || true)
    library=$(grep 'libvorn_crypto_ffi\.so' <<<"$files" || true)
    if [ -z "$library" ] || grep -qv "^$PALVEX_WINDOW_TREE/" <<<"$library"; then
      echo "the crypto library does not come from $PALVEX_WINDOW_TREE: ${library:-not loaded}"
      fail=1
    fi
    local -a forbidden
    IFS=: read -r -a forbidden <<<"${PALVEX_WINDOW_FORBIDDEN:-}"
    for folder in "${forbidden[@]}"; do
      if grep -q "^$folder/" <<<"$files"; then
        echo "palvex uses files under $folder:"; grep "^$folder/" <<<"$files"
        fail=1
      fi
    done
  fi
  kill $pid
  wait $pid 2>/dev/null || true
  return $fail
}
# Without a working crypto library beside it (none at all, or one whose initialisation fails)
# the program must end with an error on standard error and never open a window.
check_without_library() {
  local palvex=$1 library=${2:-} expected=${3:-} dir rc=0
  dir=$(mktemp -d)
  cp "$palvex" "$dir/palvex"
  if [ -n "$library" ]; then cp "$library" "$dir/"; fi
  QT_QPA_PLATFORM=xcb LD_LIBRARY_PATH= timeout 20 "$dir/palvex" >"$dir/log" 2>&1 || rc=$?
  local windows output
  windows=$(xwininfo -root -tree | grep -c '"PALVEX"' || true)
  output=$(cat "$dir/log")
  rm -rf "$dir"
  if [ "$rc" = 0 ] || [ "$rc" = 124 ]; then echo "palvex ${library:+with $library }exited with $rc"; return 1; fi
  if [ "$windows" != 0 ]; then echo "palvex ${library:+with $library }opened a window"; return 1; fi
  if [ -n "$expected" ] && ! grep -qF -- "$expected" <<<"$output"; then
    echo "expected '$expected' on standard error, got: $output"
    return 1
  fi
}

check "$palvex"
check_without_library "$palvex" "" "vorn_crypto_ffi"
if [ -n "$failing_library" ]; then
  check_without_library "$palvex" "$failing_library" "VornCryptoException(8)"
fi
