#!/usr/bin/env bash
# Runs a test program in a private X server of its own, on Qt's X11 platform.
set -euo pipefail
xdir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xdir/display" 2>"$xdir/xvfb.log" &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$xdir"' EXIT
for _ in $(seq 200); do
  [ -s "$xdir/display" ] && break
  sleep 0.05
done
[ -s "$xdir/display" ] || { echo "Xvfb did not start:"; cat "$xdir/xvfb.log"; exit 1; }
DISPLAY=:$(head -n 1 "$xdir/display") QT_QPA_PLATFORM=xcb "$@"
