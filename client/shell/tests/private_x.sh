# Sourced by the tests that need an X server: starts a private one on a display number it picks
# itself, so parallel runs never collide, exports DISPLAY and stops it on exit (cleanup_x).
xdir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xdir/display" 2>"$xdir/xvfb.log" &
xvfb_pid=$!
cleanup_x() { kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$xdir"; }
trap cleanup_x EXIT
for _ in $(seq 200); do
  [ -s "$xdir/display" ] && break
  sleep 0.05
done
[ -s "$xdir/display" ] || { echo "Xvfb did not start:"; cat "$xdir/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n 1 "$xdir/display")
