# Sourced by the Windows tests that talk to the devservice running natively.
# start_native_devservice DEVSERVICE STATE LOG_FOLDER: serves STATE on a free loopback port in the
# background; sets service_pid, and origin to the address it printed. Returns 1, with its log on
# stderr, when it never printed one.
start_native_devservice() {
  local devservice=$1 state=$2 logs=$3 _
  "$devservice" serve --state "$state" --port 0 >"$logs/serve.out" 2>"$logs/serve.log" &
  service_pid=$!
  origin=""
  for _ in $(seq 200); do
    origin=$(head -n 1 "$logs/serve.out" 2>/dev/null || true)
    [[ $origin == https://* ]] && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$logs/serve.log" >&2
  return 1
}
