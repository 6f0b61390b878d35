#!/usr/bin/env bash
# The program as a user gets it, away from the source and build trees:
#   installed_test.sh install BUILD SOURCE   `cmake --install` into a scratch prefix, then moved
#   installed_test.sh deb BUILD SOURCE       `cpack -G DEB`, lintian, then the packages unpacked
# Either way the tree must hold the programs, the library, the menu entry, icons and metainfo,
# pass the desktop-file and AppStream validators, and its palvex must open the login window.
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
window_test=$source/client/shell/tests/window_test.sh
app_id=example.palvex.Palvex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Validators print findings as "E: ..." or "W: ..." lines with the finding's tag in them. Errors
# always fail; warnings fail unless their tag is in the list given, each left on purpose.
findings_ok() {
  local what=$1 output=$2 allowed=$3 line tag bad=0
  printf '%s\n' "$output"
  while IFS= read -r line; do
    case $line in
      E:*) echo "$what: error: $line"; bad=1 ;;
      W:*)
        tag=$(awk '{print $3}' <<<"$line")
        grep -qw -- "$tag" <<<"$allowed" || { echo "$what: warning not expected: $line"; bad=1; } ;;
    esac
  done <<<"$output"
  return $bad
}

case $mode in
  install)
    cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
    # The tree works wherever it is put.
    mv "$work/staged" "$work/prefix"
    tree=$work/prefix
    ;;
  deb)
    # Left on purpose: the program opens the library by its plain file name, so its soname has
    # no version; CPack's maintainer scripts call ldconfig beside the trigger; the pkg-config
    # file sits in the plain lib folder of a tree that can be moved, not a multiarch one.
    lintian_warnings="shared-library-lacks-version maintscript-calls-ldconfig pkg-config-unavailable-for-cross-compilation"
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log"; exit 1; }
    debs=("$work"/out/*.deb)
    fail=0
    for name in palvex palvex-devservice libvorn-crypto-ffi; do
      ls "$work/out/${name}_"*.deb >/dev/null 2>&1 || { echo "no package $name"; fail=1; }
    done
    # Dependencies come from the libraries the programs link.
    palvex_depends=$(dpkg-deb -f "$work"/out/palvex_*.deb Depends)
    for wanted in libqt6widgets6 libqt6network6 libvorn-crypto-ffi; do
      grep -q "$wanted" <<<"$palvex_depends" || { echo "palvex does not depend on $wanted: $palvex_depends"; fail=1; }
    done
    grep -q libsqlite3 <<<"$(dpkg-deb -f "$work"/out/palvex-devservice_*.deb Depends)" ||
      { echo "palvex-devservice does not depend on libsqlite3"; fail=1; }
    grep -q libssl3 <<<"$(dpkg-deb -f "$work"/out/libvorn-crypto-ffi_*.deb Depends)" ||
      { echo "libvorn-crypto-ffi does not depend on libssl3"; fail=1; }
    output=$(lintian --fail-on none --tag-display-limit 0 "${debs[@]}" 2>&1)
    findings_ok lintian "$output" "$lintian_warnings" || fail=1
    ((fail == 0)) || exit 1
    for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
    tree=$work/root/usr
    ;;
  *) echo "usage: $0 install|deb BUILD SOURCE" >&2; exit 2 ;;
esac

fail=0
for f in bin/palvex bin/palvex-devservice lib/libvorn_crypto_ffi.so include/vorn_crypto_ffi.h \
  lib/pkgconfig/vorn_crypto_ffi.pc share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml \
  share/man/man1/palvex.1.gz share/man/man1/palvex-devservice.1.gz; do
  [ -e "$tree/$f" ] || { echo "missing $f"; fail=1; }
done
for size in 16 22 24 32 48 64 128 256; do
  icon=$tree/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  file "$icon" | grep -q "PNG image data, $size x $size," || { echo "not a $size px icon: $(file "$icon")"; fail=1; }
done
desktop-file-validate "$tree/share/applications/$app_id.desktop" || fail=1
# No warning is left on purpose. (The validator notes as information that it does not know the
# reserved top-level domain of the id.)
output=$(appstreamcli validate --no-net "$tree/share/metainfo/$app_id.metainfo.xml" 2>&1 || true)
findings_ok appstreamcli "$output" "" || fail=1
grep -q "^E:\|Validation was successful\|Validation failed: warnings: [0-9]*$" <<<"$output" ||
  { echo "appstreamcli gave no verdict"; fail=1; }
((fail == 0)) || exit 1

# The window checks of the build tree, on the copy here, with nothing from the build or source
# tree on any search path.
env -u LD_LIBRARY_PATH PALVEX_WINDOW_TREE="$tree" PALVEX_WINDOW_FORBIDDEN="$build:$source" \
  bash "$window_test" "$tree/bin/palvex"
