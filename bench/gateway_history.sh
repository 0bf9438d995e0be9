#!/usr/bin/env bash
# The web gateway beside a long history: the server is filled with MESSAGES
# messages of 64 bytes (by the load tool), a gateway mirrors them, and then
#   - the resident memory of the gateway and of the server, and their ratio;
#   - what an idle event stream costs the gateway (STREAMS of them opened at
#     the tail, the growth of its resident memory divided by their number);
#   - the answers per second of /api/history?limit=200 (the newest page),
#     against the whole history, plain and gzip-encoded (wrk, SECONDS each).
#
#   bench/gateway_history.sh [BUILD_DIR] [MESSAGES] [SECONDS] [STREAMS]
#
# Runs in a private network namespace (needs root). wrk comes from Debian's
# package of that name (make deps installs it).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
MESSAGES=${2:-100000}
SECONDS_EACH=${3:-5}
STREAMS=${4:-10000}
SERVER=$BUILD/server/velmorin-server
BENCH=$BUILD/bench/velmorin-bench
GATEWAY=$BUILD/web/velmorin-web
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [[ "${VELMORIN_HISTORY_INSIDE:-}" != 1 ]]; then
  for tool in "$SERVER" "$BENCH" "$GATEWAY"; do
    [[ -x "$tool" ]] || { echo "gateway_history.sh: $tool is missing; build first" >&2; exit 1; }
  done
  command -v wrk >/dev/null || { echo "gateway_history.sh: wrk is missing (apt-get install wrk)" >&2; exit 1; }
  export VELMORIN_HISTORY_INSIDE=1
  exec timeout 900 unshare --net bash "$SELF" "$BUILD" "$MESSAGES" "$SECONDS_EACH" "$STREAMS"
fi

ip link set lo up
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait || true; }
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wait_for() {  # wait_for WHAT COMMAND...: polls with a generous deadline
  local what=$1; shift
  for _ in $(seq 1 3000); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gateway_history.sh: timed out waiting for $what" >&2; exit 1
}

"$SERVER" >/dev/null & pids+=($!); server=$!
wait_for "the server" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'
echo "filling the server with $MESSAGES messages ..."
"$BENCH" --fill "$MESSAGES" --fill-size 64 -n 1 --mix get >/dev/null

"$GATEWAY" --listen 127.0.0.1:8081 >/dev/null 2>&1 & pids+=($!); gateway=$!
synced() { curl -sf localhost:8081/healthz | grep -q "\"messages\":$MESSAGES,"; }
wait_for "the gateway to mirror the history" synced
sleep 2  # the first whole history read has been given back
server_kib=$(rss_kib "$server")
gateway_kib=$(rss_kib "$gateway")
echo "resident memory at $MESSAGES messages: server $((server_kib / 1024)) MiB, gateway $((gateway_kib / 1024)) MiB," \
  "gateway/server $(awk -v g="$gateway_kib" -v s="$server_kib" 'BEGIN {printf "%.2f", g / s}')"

ulimit -n "$(ulimit -Hn)"
python3 - "$STREAMS" <<'PY' &
import socket, sys, time
streams = []
for _ in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(b"GET /api/events?tail=0 HTTP/1.1\r\nHost: b\r\n\r\n")
    streams.append(s)
for s in streams:
    data = b""
    while b"event: status" not in data:
        data += s.recv(4096)
print("ready", flush=True)
time.sleep(3600)
PY
holder=$!; pids+=($holder)
streams_open() {
  curl -s localhost:8081/metrics | awk -v n="$STREAMS" '$1 == "velmorin_web_event_streams" && $2 == n {ok=1} END {exit !ok}'
}
wait_for "$STREAMS idle streams" streams_open
sleep 2
with_streams_kib=$(rss_kib "$gateway")
echo "idle event streams: $STREAMS cost $(((with_streams_kib - gateway_kib) / 1024)) MiB," \
  "$(( (with_streams_kib - gateway_kib) * 1024 / STREAMS )) bytes each"
kill "$holder" 2>/dev/null || true

run_wrk() {  # run_wrk NAME PATH [HEADER]
  local name=$1 path=$2; shift 2
  local rate
  rate=$(wrk -t 2 -c 8 -d "${SECONDS_EACH}s" "$@" "http://127.0.0.1:8081$path" | awk '/^Requests\/sec/ {print $2}')
  printf '%-44s %10s answers/s\n' "$name" "$rate"
}
newest=$((MESSAGES > 200 ? MESSAGES - 200 : 0))
run_wrk "/api/history?after=$newest&limit=200" "/api/history?after=$newest&limit=200"
run_wrk "/api/history?after=$newest&limit=200, gzip" "/api/history?after=$newest&limit=200" -H 'Accept-Encoding: gzip'
run_wrk "/api/history (all $MESSAGES)" "/api/history"
run_wrk "/api/history (all $MESSAGES), gzip" "/api/history" -H 'Accept-Encoding: gzip'
sleep 3  # the last answers' writes end, and their memory goes back
echo "gateway after the answers: $(( $(rss_kib "$gateway") / 1024 )) MiB"
