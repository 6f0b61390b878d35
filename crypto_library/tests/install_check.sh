#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds the plain C caller against that copy
# through pkg-config alone, then runs it.
set -euo pipefail
build_dir=$1 source=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --component vorn_crypto --prefix "$work/prefix" >/dev/null
pc=$(dirname "$(find "$work/prefix" -name vorn_crypto_ffi.pc)")
export PKG_CONFIG_PATH=$pc
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/c_abi_test" "$source" $(pkg-config --cflags --libs vorn_crypto_ffi)
# The program must load the installed copy, not the one in the build tree.
export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(pkg-config --variable=libdir vorn_crypto_ffi)
# Captured first: with pipefail, grep -q closing the pipe early can fail ldd with SIGPIPE.
linked=$(ldd "$work/c_abi_test")
if ! grep -q "=> $work/prefix/.*libvorn_crypto_ffi.so" <<<"$linked"; then
  echo "the C caller does not load the installed library:" >&2
  echo "$linked" >&2
  exit 1
fi
XDG_DATA_HOME=$work/xdg "$work/c_abi_test"
