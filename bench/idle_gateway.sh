#!/usr/bin/env bash
# What the web gateway costs while nothing happens beside a long history: the
# server is filled with MESSAGES messages (by the load tool), a gateway
# mirrors them, and then the CPU time the gateway (and the server) use over
# SECONDS of standing still is read from /proc. The gateway still asks for the
# history at every poll, and the server still sends all of it; what this
# measures is what reading those replies costs the gateway.
#
#   bench/idle_gateway.sh [BUILD_DIR] [MESSAGES] [SECONDS]
#
# GATEWAY=path measures another gateway binary against the same server (an
# older build, say). Runs in a private network namespace (needs root).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
MESSAGES=${2:-100000}
SECONDS_IDLE=${3:-10}
SERVER=$BUILD/server/velmorin-server
BENCH=$BUILD/bench/velmorin-bench
GATEWAY=${GATEWAY:-$BUILD/web/velmorin-web}
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [[ "${VELMORIN_IDLE_INSIDE:-}" != 1 ]]; then
  for tool in "$SERVER" "$BENCH" "$GATEWAY"; do
    [[ -x "$tool" ]] || { echo "idle_gateway.sh: $tool is missing; build first" >&2; exit 1; }
  done
  export VELMORIN_IDLE_INSIDE=1 GATEWAY
  exec timeout 900 unshare --net bash "$SELF" "$BUILD" "$MESSAGES" "$SECONDS_IDLE"
fi

ip link set lo up
# shellcheck source=bench/processes.sh
source "$(dirname "$SELF")/processes.sh"

start_filled_server "$MESSAGES"

"$GATEWAY" --listen 127.0.0.1:8081 --server 127.0.0.1:8080 >/dev/null 2>&1 &
gateway=$!
pids+=("$gateway")
wait_port 8081
# The gateway holds the whole history once its API shows the last message.
mirrored=0
for _ in $(seq 600); do
  if curl -s "http://127.0.0.1:8081/api/history?after=$((MESSAGES - 2))" | grep -q '"Sender"'; then
    mirrored=1
    break
  fi
  sleep 0.1
done
((mirrored)) || { echo "idle_gateway.sh: the gateway did not mirror the history" >&2; exit 1; }
sleep 1

g0=$(cpu_ns "$gateway")
s0=$(cpu_ns "$server")
sleep "$SECONDS_IDLE"
g1=$(cpu_ns "$gateway")
s1=$(cpu_ns "$server")
share() { awk -v t="$1" -v s="$SECONDS_IDLE" 'BEGIN { printf "%.2f %% of a core (%.1f ms of CPU in %s s)", 100 * t / 1e9 / s, t / 1e6, s }'; }
echo "history: $MESSAGES messages of 64-byte text; $SECONDS_IDLE s of standing still"
echo "gateway ($(basename "$GATEWAY")): $(share $((g1 - g0)))"
echo "server:  $(share $((s1 - s0)))"
