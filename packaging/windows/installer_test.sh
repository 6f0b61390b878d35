#!/usr/bin/env bash
# The Windows installer as a person meets it, under Wine in a fresh prefix of its own: installs
# silently, leaves the program with its DLLs and a Start-menu entry, the installed palvex.exe
# opens its 450 x 800 window titled "PALVEX" in a real X server and signs in, by mouse and
# keyboard, against the devservice running natively on 127.0.0.1 (password, then the TOTP code),
# and the screen then shows the signed-in home over a moving backdrop; the silent uninstall takes
# all of it away again.
#   packaging/windows/installer_test.sh INSTALLER ROOT DEVSERVICE
set -euo pipefail
installer=$(realpath "$1")
root=$(realpath "$2")
devservice=$(realpath "$3")
wine=${PALVEX_WINE:-/usr/lib/wine/wine64}
wineserver=${PALVEX_WINESERVER:-/usr/lib/wine/wineserver64}

source "$root/client/shell/tests/private_x.sh"
source "$root/scripts/windows/native-devservice.sh"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/palvex-installer.XXXXXX")
pid=""
service_pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
  cleanup_x
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
export WINEDLLOVERRIDES="mscoree=;mshtml=;${WINEDLLOVERRIDES:-}"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

fail=0
problem() { echo "FAIL: $*"; fail=1; }
# What the screen showed when a step failed, kept beside the installer for a look.
keep_screen() {
  local picture
  picture="$(dirname "$installer")/installer-test-$1.png"
  import -window root "$picture" 2>/dev/null && echo "the screen then: $picture"
}
# Waits for everything the prefix runs (an installer or uninstaller may hand over to a copy of
# itself) to end.
settle() { timeout 300 "$wineserver" -w; }

echo "installing $(basename "$installer") silently"
"$wine" "$installer" /S
settle
dir=$prefix/drive_c/Program\ Files/Palvex
for f in bin/palvex.exe bin/vorn_crypto_ffi.dll bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll \
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll bin/platforms/qwindows.dll Uninstall.exe; do
  [ -f "$dir/$f" ] || problem "the installer left no $f"
done
link=$(find "$prefix/drive_c" -path '*Start Menu/Programs/Palvex/Palvex.lnk' | head -n 1)
if [ -z "$link" ]; then
  problem "no Start-menu entry Palvex\\Palvex.lnk"
elif ! iconv -f UTF-16LE -t UTF-8 "$link" 2>/dev/null | grep -aq 'palvex.exe' && ! grep -aq 'palvex.exe' "$link"; then
  problem "the Start-menu entry does not start palvex.exe"
fi

# The Linux build's devservice, with one user as scripts/run makes them.
state=$prefix/service
"$devservice" init --state "$state" >/dev/null
"$devservice" adduser alice --password alice-demo-pw --state "$state" >/dev/null
start_native_devservice "$devservice" "$state" "$prefix" || { echo "FAIL: the devservice did not start"; exit 1; }
# Waits until the service has answered PATTERN (its request log: "METHOD PATH STATUS").
answered() {
  local _
  for _ in $(seq "${2:-300}"); do
    grep -q "$1" "$prefix/serve.log" && return 0
    sleep 0.1
  done
  return 1
}

echo "starting the installed palvex.exe against $origin"
log=$prefix/palvex.log
PALVEX_SERVICE_URL=$origin PALVEX_CA_FILE="Z:$state/ca.pem" \
  "$wine" "C:\\Program Files\\Palvex\\bin\\palvex.exe" >"$log" 2>&1 &
pid=$!
id=""
for _ in $(seq 600); do
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"PALVEX"/ {print $1; exit}')
  if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then break; fi
  id=""
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$id" ]; then
  problem "no window titled PALVEX appeared"
  cat "$log"
else
  geometry=$(xwininfo -id "$id")
  grep -q 'Width: 450$' <<<"$geometry" || problem "the window is not 450 wide: $(grep Width <<<"$geometry")"
  grep -q 'Height: 800$' <<<"$geometry" || problem "the window is not 800 high: $(grep Height <<<"$geometry")"

  echo "signing in as alice"
  # Places in the 450 x 800 window: the username and password fields, the first code box. The
  # column is centred, so a field's error line moves the fields by half its height; these places
  # stay inside both fields whether none, one or both error lines show. Keys typed before Wine has
  # given the new window the keyboard are lost (the page then says "Enter username"), so, as a
  # person would, each try selects a field's text and types it again.
  for _ in 1 2 3; do
    xdotool mousemove --window "$id" 225 400 click 1 key ctrl+a type --delay 30 alice
    xdotool mousemove --window "$id" 225 505 click 1 key ctrl+a type --delay 30 alice-demo-pw
    xdotool key Return
    answered 'POST /api/auth/login/password 200' 100 && break
  done
  if ! answered 'POST /api/auth/login/password 200' 1; then
    problem "the password step was not accepted"
    keep_screen "password"
  else
    # The code page comes once the answer is read; keys typed before it land elsewhere, so each
    # try clicks the first box again with a fresh code.
    for _ in 1 2 3; do
      xdotool mousemove --window "$id" 51 258 click 1 type --delay 60 "$("$devservice" totp alice --state "$state")"
      answered 'POST /api/auth/login/totp 200' 100 && break
    done
    answered 'POST /api/auth/login/totp 200' 1 || { problem "the code step was not accepted"; keep_screen "code"; }
    answered 'GET /api/user/dashboard 200' || problem "the signed-in home did not load its dashboard"
    # What the X server shows of the window: a page drawn (a blank or one-colour window has a few
    # colours, the home over its backdrop thousands), and the backdrop moving behind it.
    shown=$prefix/shown-1.png
    import -window "$id" "$shown"
    colours=$(convert "$shown" -format %k info:)
    [ "$colours" -gt 1000 ] || { problem "the window shows $colours colours, not a drawn page"; keep_screen "home"; }
    # Pictures one after another: while the home slides in, nearly every pixel of the 450 x 800
    # changes between two; once it stands, the drifting glows still change some (a quarter to a
    # half seen here), never none.
    moved=0
    for _ in $(seq 100); do
      import -window "$id" "$prefix/shown-2.png"
      changed=$(compare -metric AE "$shown" "$prefix/shown-2.png" null: 2>&1 || true)
      changed=${changed%% *}
      if [ "$changed" -gt 0 ] && [ "$changed" -lt 324000 ]; then
        moved=1
        break
      fi
      mv "$prefix/shown-2.png" "$shown"
    done
    [ $moved = 1 ] || { problem "the backdrop behind the home does not move on the screen"; keep_screen "backdrop"; }
  fi
fi
# Closed as a person closes it: the window gets WM_CLOSE.
"$wine" taskkill /im palvex.exe >/dev/null 2>&1 || true
timeout 60 tail --pid="$pid" -f /dev/null || { problem "palvex.exe did not end when closed"; kill "$pid" 2>/dev/null; }
wait "$pid" 2>/dev/null || true
pid=""
settle

echo "uninstalling silently"
"$wine" "C:\\Program Files\\Palvex\\Uninstall.exe" /S
settle
[ ! -e "$dir/bin/palvex.exe" ] || problem "the uninstaller left palvex.exe"
[ ! -e "$dir/bin/vorn_crypto_ffi.dll" ] || problem "the uninstaller left vorn_crypto_ffi.dll"
[ -z "$(find "$prefix/drive_c" -path '*Start Menu/Programs/Palvex*' | head -n 1)" ] || problem "the Start-menu entry is still there"

[ $fail = 0 ] && echo "installer: installed, signed in, uninstalled"
exit $fail
