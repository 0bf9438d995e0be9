#!/usr/bin/env bash
# What the audience tier on Redis (deploy/redis) costs the chat server: the
# server is filled with MESSAGES messages (by the load tool), two relays
# append them to a Redis primary, a replica follows it, and GATEWAYS gateways
# read the replica (--source). Then, over SECONDS of standing still, the CPU
# time of the server, the relays, the gateways and the two Redis processes is
# read from /proc; and a post made on the first gateway is timed until it
# reaches an event stream on the last one, POSTS times (p50, p99, max).
#
#   bench/redis_tier.sh [BUILD_DIR] [MESSAGES] [GATEWAYS] [SECONDS] [POSTS]
#
# DIRECT=1 runs the same gateways polling the chat server themselves instead
# (no relays, no Redis), for comparison.
#
# Runs in a private network namespace (needs root; redis-server, redis-cli
# and node).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
MESSAGES=${2:-100000}
GATEWAYS=${3:-24}
SECONDS_IDLE=${4:-10}
POSTS=${5:-200}
SERVER=$BUILD/server/velmorin-server
BENCH=$BUILD/bench/velmorin-bench
GATEWAY=$BUILD/web/velmorin-web
RELAY=$BUILD/relay/velmorin-relay
HERE=$(cd "$(dirname "$0")" && pwd)
SELF=$HERE/$(basename "$0")
CONFIGS=$(cd "$HERE/../deploy/redis" && pwd)

if [[ "${VELMORIN_TIER_INSIDE:-}" != 1 ]]; then
  for tool in "$SERVER" "$BENCH" "$GATEWAY" "$RELAY"; do
    [[ -x "$tool" ]] || { echo "redis_tier.sh: $tool is missing; build first" >&2; exit 1; }
  done
  for tool in redis-server redis-cli node; do
    command -v "$tool" >/dev/null || { echo "redis_tier.sh: $tool is missing" >&2; exit 1; }
  done
  export VELMORIN_TIER_INSIDE=1 DIRECT=${DIRECT:-0}
  exec timeout 1800 unshare --net bash "$SELF" "$BUILD" "$MESSAGES" "$GATEWAYS" "$SECONDS_IDLE" "$POSTS"
fi

ip link set lo up
# shellcheck source=bench/processes.sh
source "$HERE/processes.sh"
scratch=$(mktemp -d)
trap 'cleanup; rm -rf "$scratch"' EXIT

start_filled_server "$MESSAGES"

if [[ "$DIRECT" != 1 ]]; then
  mkdir -p "$scratch/primary" "$scratch/replica"
  redis-server "$CONFIGS/primary.conf" --port 6379 --bind 127.0.0.1 --dir "$scratch/primary" \
    --daemonize no >"$scratch/primary.log" 2>&1 &
  primary=$!
  pids+=("$primary")
  redis-server "$CONFIGS/replica.conf" --port 6380 --bind 127.0.0.1 --dir "$scratch/replica" \
    --replicaof 127.0.0.1 6379 --daemonize no >"$scratch/replica.log" 2>&1 &
  replica=$!
  pids+=("$replica")
  wait_port 6379
  wait_port 6380

  relays=()
  for _ in 1 2; do
    "$RELAY" --server 127.0.0.1:8080 --redis 127.0.0.1:6379 2>>"$scratch/relays.log" &
    relays+=($!)
    pids+=($!)
  done
  # Every message and the epoch's opening entry, on the replica.
  for _ in $(seq 1200); do
    [[ "$(redis-cli -p 6380 XLEN velmorin:history 2>/dev/null)" == "$((MESSAGES + 1))" ]] && break
    sleep 0.1
  done
  [[ "$(redis-cli -p 6380 XLEN velmorin:history)" == "$((MESSAGES + 1))" ]] ||
    { echo "redis_tier.sh: the replica did not get the history" >&2; cat "$scratch/relays.log" >&2; exit 1; }
fi

gateways=()
for i in $(seq "$GATEWAYS"); do
  source_args=(--source redis://127.0.0.1:6380)
  [[ "$DIRECT" == 1 ]] && source_args=()
  "$GATEWAY" --listen "127.0.0.1:$((8100 + i))" --server 127.0.0.1:8080 "${source_args[@]}" \
    >/dev/null 2>&1 &
  gateways+=($!)
  pids+=($!)
done
for i in $(seq "$GATEWAYS"); do
  port=$((8100 + i))
  wait_port "$port"
  for _ in $(seq 600); do
    curl -s "http://127.0.0.1:$port/healthz" | grep -q "\"messages\":$MESSAGES," && break
    sleep 0.1
  done
  curl -s "http://127.0.0.1:$port/healthz" | grep -q "\"messages\":$MESSAGES," ||
    { echo "redis_tier.sh: gateway $i did not read the history" >&2; exit 1; }
done
sleep 1

if [[ "$DIRECT" == 1 ]]; then
  s0=$(cpu_ns "$server"); g0=$(cpu_ns "${gateways[@]}")
  sleep "$SECONDS_IDLE"
  s1=$(cpu_ns "$server"); g1=$(cpu_ns "${gateways[@]}")
else
  s0=$(cpu_ns "$server"); r0=$(cpu_ns "${relays[@]}"); g0=$(cpu_ns "${gateways[@]}")
  p0=$(cpu_ns "$primary"); q0=$(cpu_ns "$replica")
  sleep "$SECONDS_IDLE"
  s1=$(cpu_ns "$server"); r1=$(cpu_ns "${relays[@]}"); g1=$(cpu_ns "${gateways[@]}")
  p1=$(cpu_ns "$primary"); q1=$(cpu_ns "$replica")
fi
share() { awk -v t="$1" -v s="$SECONDS_IDLE" 'BEGIN { printf "%.1f %% of a core", 100 * t / 1e9 / s }'; }
if [[ "$DIRECT" == 1 ]]; then
  echo "history: $MESSAGES messages of 64-byte text; $GATEWAYS gateways polling the chat server; $SECONDS_IDLE s of standing still"
  echo "chat server:          $(share $((s1 - s0)))"
  echo "$GATEWAYS gateways:          $(share $((g1 - g0)))"
else
  echo "history: $MESSAGES messages of 64-byte text; $GATEWAYS gateways reading the replica; $SECONDS_IDLE s of standing still"
  echo "chat server:          $(share $((s1 - s0)))"
  echo "2 relays:             $(share $((r1 - r0)))"
  echo "$GATEWAYS gateways:          $(share $((g1 - g0)))"
  echo "Redis primary:        $(share $((p1 - p0)))"
  echo "Redis replica:        $(share $((q1 - q0)))"
fi
node "$HERE/redis_tier_latency.mjs" "http://127.0.0.1:8101" "http://127.0.0.1:$((8100 + GATEWAYS))" "$POSTS"
