#!/usr/bin/env bash
# A whole transfer between a Windows client under Wine and a Linux client, both ways, through the
# devservice running natively: the sender requests, the receiver finds the request and accepts,
# reads out its fingerprint, the sender types the challenged cells and sends a file of 12 MiB
# (two pieces) named "café ☕.bin", and the receiver downloads and decrypts it. The file that
# arrives must have the sender's bytes and name. Each side is palvex_transfer_peer of its
# platform with the real API client, transfer engine and crypto library; this script plays the
# two people and relays what one reads out to the other.
#   tests/e2e/cross_transfer_test.sh DEVSERVICE LINUX_PEER WINDOWS_PEER [--path DIR]...
# Each --path folder is searched for the Windows peer's DLLs (Qt, the compiler's runtime).
set -euo pipefail
devservice=$(realpath "$1")
linux_peer=$(realpath "$2")
windows_peer=$(realpath "$3")
shift 3
wine_paths=("$@")
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/windows/native-devservice.sh"
wineserver=${PALVEX_WINESERVER:-/usr/lib/wine/wineserver64}

work=$(mktemp -d "${TMPDIR:-/tmp}/palvex-cross.XXXXXX")
service_pid="" linux_pid="" windows_pid="" linux_fd="" windows_fd=""
# Waits at most $2 seconds for process $1 to end.
ended() {
  local _
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
cleanup() {
  # The end of its input ends a peer; one that hangs is ended, under Wine with its prefix.
  [ -z "$linux_fd" ] || exec {linux_fd}>&-
  [ -z "$windows_fd" ] || exec {windows_fd}>&-
  if [ -n "$linux_pid" ] && ! ended "$linux_pid" 30; then kill "$linux_pid" 2>/dev/null || true; fi
  if [ -n "$windows_pid" ] && ! ended "$windows_pid" 30; then
    for prefix in "$work"/palvex-wine.*; do
      [ -d "$prefix" ] && WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
    done
    ended "$windows_pid" 30 || kill "$windows_pid" 2>/dev/null || true
  fi
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A peer that has gone makes a write fail rather than end this script.
trap '' PIPE

fail() {
  echo "FAIL: $*"
  for side in linux windows; do
    if [ -s "$work/$side.err" ]; then
      echo "--- the $side peer's errors:"
      tail -n 20 "$work/$side.err"
    fi
  done
  exit 1
}

# The Linux build's devservice, with one user for each side.
state=$work/service
"$devservice" init --state "$state" >/dev/null
"$devservice" adduser alice --password alice-cross-pw --state "$state" >/dev/null
"$devservice" adduser bob --password bob-cross-pw --state "$state" >/dev/null
start_native_devservice "$devservice" "$state" "$work" || fail "the devservice did not start"

# Each peer reads its steps from a pipe and answers in a file; the answers are counted so that
# each step waits for its own. Wine names Linux files in the locale's character set, so both
# run in a UTF-8 locale as a person's desktop does (under the C locale Wine finds no "café ☕.bin").
export LC_ALL=C.UTF-8
mkfifo "$work/linux.in" "$work/windows.in"
mkdir -p "$work/linux-home" "$work/linux-tmp"
# The Linux client keeps its settings, keys, documents and temporary folders in the test's folder.
HOME=$work/linux-home XDG_CONFIG_HOME=$work/linux-home/.config XDG_DATA_HOME=$work/linux-home/.local/share \
  TMPDIR=$work/linux-tmp "$linux_peer" "$origin" "$state/ca.pem" \
  <"$work/linux.in" >"$work/linux.out" 2>"$work/linux.err" &
linux_pid=$!
exec {linux_fd}>"$work/linux.in"
# wine-run makes its fresh prefix in TMPDIR, where the clean-up finds it.
TMPDIR=$work "$root/scripts/windows/wine-run" "${wine_paths[@]}" "$windows_peer" "$origin" "Z:$state/ca.pem" \
  <"$work/windows.in" >"$work/windows.out" 2>"$work/windows.err" &
windows_pid=$!
exec {windows_fd}>"$work/windows.in"
declare -A answers=([linux]=0 [windows]=0) pids=([linux]=$linux_pid [windows]=$windows_pid)
reply=()
# await SIDE: waits for the side's next answer and puts its fields in reply.
await() {
  local side=$1 n=$((answers[$1] + 1)) _
  # Generous: a Wine prefix starts in seconds, but a machine with every core busy may take long.
  for _ in $(seq 6000); do
    [ "$(wc -l <"$work/$side.out")" -ge "$n" ] && break
    kill -0 "${pids[$side]}" 2>/dev/null || fail "the $side peer ended without answering"
    sleep 0.1
  done
  [ "$(wc -l <"$work/$side.out")" -ge "$n" ] || fail "the $side peer did not answer in 10 minutes"
  answers[$side]=$n
  IFS=$'\t' read -r -a reply < <(sed -n "${n}p" "$work/$side.out")
  [ "${reply[0]}" != failed ] || fail "the $side peer's step ${reply[1]}: ${reply[*]:2}"
}
# ask SIDE FIELD...: one step of that side; its answer's fields in reply.
ask() {
  local side=$1 fd
  shift
  [ "$side" = linux ] && fd=$linux_fd || fd=$windows_fd
  (IFS=$'\t' && printf '%s\n' "$*") >&"$fd" || fail "the $side peer takes no more steps"
  await "$side"
}

await linux
await windows
ask linux signin bob bob-cross-pw "$("$devservice" totp bob --state "$state")"
ask windows signin alice alice-cross-pw "$("$devservice" totp alice --state "$state")"
echo "signed in: alice with the Windows client under Wine, bob with the Linux client"

name="café ☕.bin"
# The peers' own names for a folder of the test: the Windows one sees the Linux root as Z:.
seen() { [ "$1" = windows ] && echo "Z:$2" || echo "$2"; }
# transfer SENDER SENDER_NAME RECEIVER RECEIVER_NAME SIZE
transfer() {
  local sender=$1 from=$2 receiver=$3 to=$4 size=$5 id fingerprint pieces
  local sent=$work/$sender-send received=$work/$receiver-received
  mkdir -p "$sent"
  head -c "$size" /dev/urandom >"$sent/$name"
  echo "$sender ($from) -> $receiver ($to): $size bytes as \"$name\""
  ask "$sender" request "$to"
  id=${reply[1]}
  ask "$receiver" accept "$id"
  fingerprint=${reply[2]}
  [[ $fingerprint =~ ^[0-9a-f]{64}$ ]] || fail "the receiver's fingerprint is not 64 hex digits: $fingerprint"
  ask "$sender" send "$id" "$fingerprint" "$(seen "$sender" "$sent/$name")"
  pieces=${reply[2]}
  [ "${reply[3]}" = "$fingerprint" ] || fail "the sender's fingerprint ${reply[3]} is not the receiver's $fingerprint"
  [ "$pieces" = 2 ] || fail "the upload went in $pieces pieces, not the two of a package of 12 MiB"
  ask "$receiver" download "$id" "$(seen "$receiver" "$received")"
  [ "${reply[1]##*[/\\]}" = "$name" ] || fail "the receiver says it wrote ${reply[1]}"
  local written
  written=$(ls -A "$received")
  [ "$written" = "$name" ] || fail "the receiver's folder holds \"$written\", not \"$name\""
  [ "$(sha256sum <"$received/$name")" = "$(sha256sum <"$sent/$name")" ] ||
    fail "the bytes that arrived are not the bytes sent"
  # Both platforms delete the upload and download folders when the transfer ends (the Windows
  # side's inside its prefix, which is in the test's folder too).
  local left
  left=$(find "$work" \( -name 'palvex_upload_*' -o -name 'palvex_temp_*' \) -print)
  [ -z "$left" ] || fail "the transfer left its temporary folders: $left"
  echo "  arrived in $pieces pieces: the same name and the same $(stat -c %s "$received/$name") bytes (sha256)"
}
transfer windows alice linux bob $((12 * 1048576 + 5))
transfer linux bob windows alice $((12 * 1048576 + 4099))
# Each peer ends, with its engine and workers, once its input ends.
exec {linux_fd}>&- {windows_fd}>&-
linux_fd="" windows_fd=""
for side in linux windows; do
  ended "${pids[$side]}" 60 || fail "the $side peer did not end at the end of its input"
  status=0
  wait "${pids[$side]}" || status=$?
  [ $status = 0 ] || fail "the $side peer ended with status $status"
done
echo "cross-platform transfer: Windows -> Linux and Linux -> Windows, bytes and names the same"
