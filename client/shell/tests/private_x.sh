# Sourced by the tests that need an X server: starts a private one on a display number it picks
# itself, so parallel runs never collide, exports DISPLAY and stops it on exit (cleanup_x).
xdir=$(mktemp -d)
# PALVEX_X_SCREEN gives another size, for windows scaled past what 1280 x 1024 holds.
Xvfb -displayfd 3 -screen 0 "${PALVEX_X_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$xdir/display" 2>"$xdir/xvfb.log" &
xvfb_pid=$!
cleanup_x() { kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$xdir"; }
trap cleanup_x EXIT
for _ in $(seq 200); do
  [ -s "$xdir/display" ] && break
  sleep 0.05
done
[ -s "$xdir/display" ] || { echo "Xvfb did not start:"; cat "$xdir/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n 1 "$xdir/display")
