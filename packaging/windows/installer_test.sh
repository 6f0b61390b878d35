#!/usr/bin/env bash
# The Windows installer as a person meets it, under Wine in a fresh prefix of its own: its pages
# hold no placeholder; it installs silently, leaves the program with its DLLs and a Start-menu
# entry, stripped and without development files, the program a GUI program with its icon, version
# information and manifest, and an entry in the list of installed programs with icon, version and
# size; the installed palvex.exe opens its 450 x 800 window titled "PALVEX" in a real X server and
# signs in, by mouse and keyboard, against the devservice running natively on 127.0.0.1
# (password, then the TOTP code), and the screen then shows the signed-in home over a moving
# backdrop; the silent uninstall takes all of it away again, with the Credential Manager entries,
# the cookie file and the temporary folders the program kept for the person.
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
# Wine links the prefix's Documents to the home folder's; a home of the test's own keeps the
# folders planted and removed below away from the machine's user.
mkdir "$prefix/home"
export HOME=$prefix/home
objdump=${PALVEX_OBJDUMP:-x86_64-w64-mingw32-objdump}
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

# The pages the installer shows, from the script it was made of.
script=$(dirname "$installer")/_CPack_Packages/win64/NSIS/project.nsi
if [ ! -f "$script" ]; then
  problem "no installer script beside the installer: $script"
else
  pages=$(sed -n 's/^ *!insertmacro MUI_PAGE_\([A-Z_]*\).*/\1/p' "$script" | tr '\n' ' ')
  echo "the installer's pages: $pages"
  grep -qw LICENSE <<<"$pages" && problem "the installer shows a licence page"
  grep -q 'No license provided\|This is an installer created using CPack' "$script" &&
    problem "the installer carries CPack's placeholder text"
fi
# The debug information, beside the installer and not in it.
debug_zip=${installer%.exe}-debug.zip
if [ ! -s "$debug_zip" ]; then
  problem "no debug information beside the installer ($debug_zip)"
else
  listed=$(unzip -l "$debug_zip")
  for f in bin/palvex.exe.debug bin/vorn_crypto_ffi.dll.debug bin/Qt6Core.dll.debug; do
    grep -q "$f\$" <<<"$listed" || problem "the debug archive lacks $f"
  done
fi

echo "installing $(basename "$installer") silently"
"$wine" "$installer" /S
settle
dir=$prefix/drive_c/Program\ Files/Palvex
for f in bin/palvex.exe bin/vorn_crypto_ffi.dll bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll \
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll bin/platforms/qwindows.dll Uninstall.exe; do
  [ -f "$dir/$f" ] || problem "the installer left no $f"
done
# Only what the program needs, without debug sections.
extra=$(cd "$dir" && find . -name '*.h' -o -name '*.pc' -o -name '*.a' -o -name '*.lib' -o -type d -name include |
  sed 's|^\./||')
[ -z "$extra" ] || problem "the installer puts development files in the program's folder: $extra"
while IFS= read -r -d '' binary; do
  sections=$("$objdump" -h "$binary")
  if grep -q ' \.debug_' <<<"$sections"; then problem "${binary#"$dir"/} carries debug sections"; fi
done < <(find "$dir" \( -name '*.exe' -o -name '*.dll' \) -print0)
echo "the program's folder holds $(du -sk "$dir" | cut -f1) kB"
# A GUI program: Windows opens no console beside it.
subsystem=$("$objdump" -p "$dir/bin/palvex.exe" | grep '^Subsystem')
grep -q '(Windows GUI)' <<<"$subsystem" || problem "palvex.exe is not a Windows GUI program: $subsystem"
# Its resources: the icon (types 3 and 14), the version information (16), the manifest (24), the
# texts Explorer shows; the library's version information.
resources() {
  "$objdump" -p "$1" | sed -n '/^The .rsrc Resource Directory section:/,$ s/^[0-9a-f]*   Entry: ID: 0x\([0-9a-f]*\),.*/\1/p' |
    while read -r type; do echo $((16#$type)); done | tr '\n' ' '
}
for type in 3 14 16 24; do
  grep -qw "$type" <<<"$(resources "$dir/bin/palvex.exe")" || problem "palvex.exe has no resource of type $type"
done
grep -qw 16 <<<"$(resources "$dir/bin/vorn_crypto_ffi.dll")" || problem "vorn_crypto_ffi.dll has no version information"
texts() { strings -el "$1" | tr '\n' '|'; }
for want in "|FileDescription|Palvex|" "|ProductVersion|0.1.0|" "|OriginalFilename|palvex.exe|"; do
  grep -qF "$want" <<<"$(texts "$dir/bin/palvex.exe")" || problem "palvex.exe's version information lacks ${want//|/ }"
done
grep -qF "|OriginalFilename|vorn_crypto_ffi.dll|" <<<"$(texts "$dir/bin/vorn_crypto_ffi.dll")" ||
  problem "vorn_crypto_ffi.dll's version information does not name it"
grep -aq '<dpiAwareness[^>]*>PerMonitorV2<' "$dir/bin/palvex.exe" || problem "palvex.exe's manifest does not say PerMonitorV2"
grep -aq 'Microsoft.Windows.Common-Controls' "$dir/bin/palvex.exe" || problem "palvex.exe's manifest asks for no common controls"
# The entry in the list of installed programs.
entry=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Palvex' 2>/dev/null | tr -d '\r')
for value in DisplayName DisplayVersion DisplayIcon EstimatedSize Publisher UninstallString; do
  grep -q "^ *$value " <<<"$entry" || problem "the list of installed programs has no $value for Palvex"
done
grep -q 'DisplayVersion *REG_SZ *0.1.0$' <<<"$entry" || problem "the list of installed programs shows another version"
grep -qi 'DisplayIcon *REG_SZ *.*\\bin\\palvex.exe$' <<<"$entry" || problem "the list of installed programs shows another icon"
size=$(sed -n 's/^ *EstimatedSize *REG_DWORD *0x\([0-9a-f]*\)$/\1/p' <<<"$entry")
if [ -n "$size" ]; then
  size=$((16#$size))
  [ "$size" -gt 1000 ] || problem "the list of installed programs shows a size of $size kB"
fi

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

echo "starting the installed palvex.exe from its Start-menu entry against $origin"
log=$prefix/palvex.log
# Qt's messages go to a redirected stderr only when asked for; asked here, so that a failure shows
# them. Wine passes no QT_ variable from the environment, but the user's registry environment.
"$wine" reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1
# As the Start menu starts it: the shell opens the entry (start returns once the program runs).
entry="C:\\$(realpath --relative-to="$prefix/drive_c" "$link" | tr / '\\')"
PALVEX_SERVICE_URL=$origin PALVEX_CA_FILE="Z:$state/ca.pem" "$wine" start /wait "$entry" >"$log" 2>&1 &
pid=$!
id=""
for _ in $(seq 600); do
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"PALVEX"/ {print $1; exit}')
  if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then break; fi
  id=""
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
# Nothing but the window, once it stands: no console beside it (a console window would bear the
# program's path or a console's class).
if [ -n "$id" ]; then
  others=""
  while read -r w rest; do
    [ "$w" = "$id" ] && continue
    state=$(xwininfo -id "$w" 2>/dev/null) || continue
    grep -q 'IsViewable' <<<"$state" && others+=" [$rest]"
  done < <(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) \(.*\)$/\1 \2/p' | grep -v ' 1x1+')
  echo "shown on the screen: the window \"PALVEX\"${others:+ and$others}"
  [ -z "$others" ] || problem "beside the window the screen shows$others"
fi
# Closed as a person closes it: the window gets WM_CLOSE.
"$wine" taskkill /im palvex.exe >/dev/null 2>&1 || true
wait "$pid" 2>/dev/null || true
pid=""
timeout 60 "$wineserver" -w || problem "palvex.exe did not end when closed"
settle

# What the program kept for alice: her session in the Credential Manager (Wine keeps it in the
# registry under the entry's name) and the cookie file; and, as a killed program leaves them, its
# temporary folders, beside folders alike of someone else, which stay.
# A folder the prefix's Windows names by an environment variable, as a Linux path.
known_folder() {
  "$wine" winepath -u "$("$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r'
}
appdata=$(known_folder APPDATA)
temp=$(known_folder TEMP)
documents=$(known_folder USERPROFILE)/Documents
credentials() { "$wine" reg query 'HKCU\Software\Wine\Credential Manager' /s 2>/dev/null | tr -d '\r' | grep -i palvex; }
if [ $fail = 0 ]; then
  [ -n "$(credentials)" ] || problem "the signed-in program left no Credential Manager entry to check"
  [ -f "$appdata/Palvex/.cookies/cookies" ] || problem "the signed-in program left no cookie file to check"
fi
planted=("$temp/pubkey_Ab12Cd" "$temp/palvex_upload_Xy34Zw" "$documents/palvex_temp_1765000000000")
for f in "${planted[@]}"; do
  mkdir -p "$f"
  : >"$f/.palvex-lock"
done
echo "-----BEGIN" >"$temp/pubkey_Ab12Cd/public_key.txt"
mkdir -p "$temp/pubkey_of_another_program"

echo "uninstalling silently"
"$wine" "C:\\Program Files\\Palvex\\Uninstall.exe" /S
settle
[ -z "$(credentials)" ] || problem "the uninstaller left Credential Manager entries: $(credentials | tr '\n' ' ')"
[ ! -e "$appdata/Palvex" ] || problem "the uninstaller left %APPDATA%\\Palvex"
for f in "${planted[@]}"; do
  [ ! -e "$f" ] || problem "the uninstaller left ${f#"$prefix"/}"
done
[ -d "$temp/pubkey_of_another_program" ] || problem "the uninstaller removed a folder not the program's"
"$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Palvex' >/dev/null 2>&1 &&
  problem "the list of installed programs still names Palvex"
[ ! -e "$dir/bin/palvex.exe" ] || problem "the uninstaller left palvex.exe"
[ ! -e "$dir/bin/vorn_crypto_ffi.dll" ] || problem "the uninstaller left vorn_crypto_ffi.dll"
[ -z "$(find "$prefix/drive_c" -path '*Start Menu/Programs/Palvex*' | head -n 1)" ] || problem "the Start-menu entry is still there"

[ $fail = 0 ] && echo "installer: installed, signed in, uninstalled"
exit $fail
