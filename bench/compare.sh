#!/usr/bin/env bash
# Measures the chat server side by side with a Redis server doing the
# equivalent work and with iperf3's loopback TCP figure, in one run, on
# loopback inside a private network namespace, and prints a table of ratios.
#
#   bench/compare.sh [BUILD_DIR]        (make bench runs it on build/)
#
# Workloads (each on a freshly started server):
#   W1  GetHistory on an empty history, 64 connections              calls/s
#   W2  GetHistory on 1,000 messages of 64-byte text, 16 connections calls/s
#   W3  GetHistory on 2,000 messages of 4 KiB text, 2 connections    reply bytes/s vs iperf3
#   W4  resident memory per stored message after 20,000 messages of 64-byte
#       text, vs the raw text bytes: the growth of the server's resident
#       memory over the last 18,000 SendMessage calls, after 2,000 messages
#       that let the process reach its working size (threads' heaps, buffers)
#   W5  resident memory per idle connection, 5,000 connections open
#   W6  SendMessage from 8 connections, 20,000 calls on a growing history
#   W7  GetHistory on an empty history from 10,000 paced connections, each
#       making one call a second (start times spread evenly), the shape of
#       many chat clients polling: server CPU per call
#   W1 runs twice: with TOOL_THREADS load tool threads (the load tool never
#   sets the pace; it reports its own CPU per call) and with one ("W1one").
#
# The chat server runs twice: as it starts (on io_uring where the kernel
# allows it) and as "velmorin-epoll", started through the tests' launcher that
# refuses io_uring as a container's seccomp profile does (when it was built).
# For each server the table says which back end served (read from outside:
# an io_uring descriptor in /proc/PID/fd, else an epoll one). Every run counts
# the server's system calls (perf stat on the raw_syscalls tracepoint) and
# context switches (its threads' /proc status), printed per call.
#
# Redis stands in as: LRANGE chat 0 -1 for GetHistory, RPUSH chat <sender+text>
# followed by LRANGE for SendMessage (both sent together), no persistence.
# The same load tool (velmorin-bench) drives both servers. Redis runs as it
# starts (one thread) and, on W1 and W7, with io-threads 4 and 8 as second
# anchors ("redis-io4", "redis-io8").
#
# Environment: DURATION (seconds per timed run, default 5), TOOL_THREADS (load
# tool threads, default half the CPUs, from 1 to 8), RESULTS (folder for the
# JSON reports, default BUILD_DIR/bench-results). Needs root (network
# namespace); installs redis-server, redis-tools and iperf3 when missing.
set -euo pipefail

BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
DURATION=${DURATION:-5}
# The load tool's threads: half the CPUs the run may use (nproc follows
# taskset), at least one and at most eight. Four threads on 15 CPUs kept the
# tool itself 94 % busy at W1, setting the pace; with seven it was not.
half_the_cpus=$(($(nproc) / 2))
TOOL_THREADS=${TOOL_THREADS:-$((half_the_cpus < 1 ? 1 : half_the_cpus > 8 ? 8 : half_the_cpus))}
RESULTS=${RESULTS:-$BUILD/bench-results}
SERVER=$BUILD/server/velmorin-server
BENCH=$BUILD/bench/velmorin-bench
WITHOUT_IO_URING=$BUILD/tests/velmorin-without-io-uring
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [[ "${VELMORIN_COMPARE_INSIDE:-}" != 1 ]]; then
  for tool in "$SERVER" "$BENCH"; do
    [[ -x "$tool" ]] || { echo "compare.sh: $tool is missing; build first" >&2; exit 1; }
  done
  missing=()
  for p in redis-server redis-tools iperf3 jq linux-perf; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  # The whole run happens in a network of its own: loopback only, and no
  # port of the machine's own network is touched.
  export VELMORIN_COMPARE_INSIDE=1
  exec timeout 900 unshare --net bash "$SELF" "$BUILD"
fi

ip link set lo up
mkdir -p "$RESULTS"
# shellcheck source=bench/processes.sh
source "$(dirname "$SELF")/processes.sh"
stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# The port takes connections as soon as it listens, before the server has
# set up its loops (and their memory): ready is when the banner is out.
wait_banner() {  # file
  for _ in $(seq 200); do
    grep -q '^Waiting for clients' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): the server printed no banner" >&2
  return 1
}
start_velmorin() {
  "$SERVER" >"$RESULTS/server.out" 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_banner "$RESULTS/server.out"
  wait_port 8080
}
start_velmorin_epoll() {
  "$WITHOUT_IO_URING" "$SERVER" >"$RESULTS/server.out" 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_banner "$RESULTS/server.out"
  wait_port 8080
}
start_redis() {  # [IO_THREADS]
  local threads=()
  [[ -n ${1:-} ]] && threads=(--io-threads "$1" --io-threads-do-reads yes)
  redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
    --logfile /dev/null --maxclients 10100 "${threads[@]}" >/dev/null 2>&1 &
  SERVER_PID=$!
  pids+=("$SERVER_PID")
  wait_port 6379
}
# run NAME SERVER(velmorin|redis) BENCH-ARGS...: a fresh server, one bench run.
run() {
  local name=$1 kind=$2
  shift 2
  local proto=()
  [[ $kind == redis* ]] && proto=(--protocol redis --reset)
  case $kind in
    redis) start_redis ;;
    redis-io4) start_redis 4 ;;
    redis-io8) start_redis 8 ;;
    velmorin-epoll) start_velmorin_epoll ;;
    *) start_velmorin ;;
  esac
  echo "  $name on $kind: $*" >&2
  backend_of "$SERVER_PID" >"$RESULTS/$name-$kind.backend"
  local counter
  perf stat -e raw_syscalls:sys_enter -x, -o "$RESULTS/$name-$kind.perf" -p "$SERVER_PID" &
  counter=$!
  "$BENCH" -q --json "${proto[@]}" --server-pid "$SERVER_PID" "$@" >"$RESULTS/$name-$kind.json"
  kill -INT "$counter" 2>/dev/null || true
  wait "$counter" 2>/dev/null || true
  stop "$SERVER_PID"
}
backend_of() {  # pid: the kernel interface its connections are served through
  local links
  links=$(ls -l "/proc/$1/fd" 2>/dev/null || true)
  if grep -q 'anon_inode:\[io_uring\]' <<<"$links"; then echo io_uring
  elif grep -q 'anon_inode:\[eventpoll\]' <<<"$links"; then echo epoll
  else echo unknown; fi
}
syscalls_per_call() {  # workload kind: the server's system calls per call over the run
  local count
  count=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$RESULTS/$1-$2.perf" 2>/dev/null || true)
  [[ $count =~ ^[0-9]+$ ]] || { echo -1; return; }
  jq -r --arg n "$count" 'if .calls > 0 then ($n | tonumber) / .calls else -1 end' \
    "$RESULTS/$1-$2.json"
}
get() { jq -r "$2" "$RESULTS/$1.json"; }

echo "velmorin compare: $(nproc) CPUs, ${DURATION}s per timed run, $TOOL_THREADS load tool" \
  "threads, results in $RESULTS" >&2

# iperf3: the loopback TCP limit, the better of one stream and two (W3 has
# two connections).
iperf3 -s -p 5201 >/dev/null 2>&1 &
IPERF_PID=$!
pids+=("$IPERF_PID")
wait_port 5201
for streams in 1 2; do
  echo "  iperf3 loopback, $streams stream(s)" >&2
  iperf3 -c 127.0.0.1 -p 5201 -P "$streams" -t "$DURATION" -J >"$RESULTS/iperf3-$streams.json"
done
stop "$IPERF_PID"

kinds=(velmorin redis)
[[ -x $WITHOUT_IO_URING ]] && kinds=(velmorin velmorin-epoll redis)
for kind in "${kinds[@]}"; do
  run W1 $kind -c 64 -d "$DURATION" --threads "$TOOL_THREADS" --mix get
  run W1one $kind -c 64 -d "$DURATION" --mix get
  run W7 $kind -c 10000 --rate 1 -d "$DURATION" --threads "$TOOL_THREADS" --mix get
  run W2 $kind --fill 1000 --fill-size 64 -c 16 -d "$DURATION" --threads "$TOOL_THREADS" --mix get
  run W3 $kind --fill 2000 --fill-size 4096 -c 2 -d "$DURATION" --mix get
  run W6 $kind -c 8 -n 20000 --mix send --text-size 64
  run W4 $kind --fill 2000 --fill-size 64 -c 8 -n 18000 --mix send --text-size 64
  run W5 $kind --idle -c 5000
done

for kind in redis-io4 redis-io8; do
  run W1 $kind -c 64 -d "$DURATION" --threads "$TOOL_THREADS" --mix get
  run W7 $kind -c 10000 --rate 1 -d "$DURATION" --threads "$TOOL_THREADS" --mix get
done

iperf_bps=$(jq -rs 'map((.end.sum_received.bits_per_second // 0) / 8) | max' \
  "$RESULTS/iperf3-1.json" "$RESULTS/iperf3-2.json")
text_bytes=$(get W4-velmorin '.text_size')
raw_per_message=$((text_bytes + 5))  # velmorin-bench sends the sender "bench"
w4() {  # kind: resident bytes per stored message over W4's measured calls
  jq -r '((.server.rss_after_kib - .server.rss_before_kib) * 1024 / .calls)' "$RESULTS/W4-$1.json"
}
w4_total() {  # kind: the same over all 20,000 messages, fixed costs included
  jq -r '((.server.rss_after_kib - .server.rss_start_kib) * 1024 / (.calls + .fill.messages))' \
    "$RESULTS/W4-$1.json"
}

row() {  # label ours theirs ratio target verdict
  printf '%-44s %14s %14s %8s %-18s %s\n' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
check() { awk -v r="$1" -v t="$2" -v op="$3" 'BEGIN { ok = (op == ">=") ? r >= t : r <= t; print ok ? "met" : "MISSED" }'; }
num() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }

echo
row "workload" "velmorin" "reference" "ratio" "target" ""
row "--------" "--------" "---------" "-----" "------" ""
for w in W1 W2; do
  ours=$(get $w-velmorin .calls_per_s); theirs=$(get $w-redis .calls_per_s); r=$(ratio "$ours" "$theirs")
  label="$w GetHistory calls/s (vs redis)"
  [[ $w == W1 ]] && label="W1 GetHistory, empty, 64 conns, calls/s"
  [[ $w == W2 ]] && label="W2 GetHistory, 1000x64 B, 16 conns, calls/s"
  row "$label" "$(num "$ours")" "$(num "$theirs")" "$r" "redis x >= 1.5" "$(check "$r" 1.5 '>=')"
done
ours=$(get W3-velmorin .reply_bytes_per_s); r=$(ratio "$ours" "$iperf_bps")
row "W3 GetHistory, 2000x4 KiB, 2 conns, MB/s" "$(num "$(awk -v v="$ours" 'BEGIN{print v/1e6}')")" \
  "$(num "$(awk -v v="$iperf_bps" 'BEGIN{print v/1e6}')")" "$r" "iperf3 x >= 0.6" "$(check "$r" 0.6 '>=')"
theirs=$(get W3-redis .reply_bytes_per_s)
row "   (redis on W3, MB/s)" "" "$(num "$(awk -v v="$theirs" 'BEGIN{print v/1e6}')")" "$(ratio "$ours" "$theirs")" "" ""
ours=$(w4 velmorin); theirs=$(w4 redis)
row "W4 resident bytes per message (20000x64 B)" "$(num "$ours")" "raw $raw_per_message" \
  "+$(num "$(awk -v a="$ours" -v b="$raw_per_message" 'BEGIN{print a-b}')")" "raw + <= 24" \
  "$(awk -v a="$ours" -v b="$raw_per_message" 'BEGIN{print (a - b <= 24) ? "met" : "MISSED"}')"
row "   (all 20000, fixed costs included)" "$(num "$(w4_total velmorin)")" "$(num "$(w4_total redis)")" "" "" ""
row "   (redis on W4, bytes per message)" "" "$(num "$theirs")" "" "" ""
ours=$(get W5-velmorin .server.rss_per_idle_connection_bytes); theirs=$(get W5-redis .server.rss_per_idle_connection_bytes)
row "W5 resident bytes per idle conn (5000)" "$(num "$ours")" "$(num "$theirs")" "$(ratio "$ours" "$theirs")" \
  "<= 4096 B" "$(awk -v a="$ours" 'BEGIN{print (a <= 4096) ? "met" : "MISSED"}')"
ours=$(get W6-velmorin .calls_per_s); theirs=$(get W6-redis .calls_per_s); r=$(ratio "$ours" "$theirs")
row "W6 SendMessage, 8 conns, 20000 calls, calls/s" "$(num "$ours")" "$(num "$theirs")" "$r" "redis x >= 1.5" \
  "$(check "$r" 1.5 '>=')"
echo
printf 'latency p50/p99 (us):'
for w in W1 W2 W3 W6; do
  printf '  %s %s/%s vs %s/%s' "$w" "$(num "$(get $w-velmorin .latency_us.p50)")" \
    "$(num "$(get $w-velmorin .latency_us.p99)")" "$(num "$(get $w-redis .latency_us.p50)")" \
    "$(num "$(get $w-redis .latency_us.p99)")"
done
echo
printf 'server CPU seconds (velmorin vs redis):'
for w in W1 W2 W3 W6; do
  printf '  %s %s vs %s' "$w" "$(get $w-velmorin .server.cpu_seconds)" "$(get $w-redis .server.cpu_seconds)"
done
echo
cpu_per_call() {  # workload kind: server CPU microseconds per call
  jq -r '(.server.cpu_seconds * 1e6 / .calls)' "$RESULTS/$1-$2.json"
}
printf 'server CPU us per call (velmorin vs redis, ratio):'
for w in W1 W2 W3 W6; do
  ours=$(cpu_per_call $w velmorin); theirs=$(cpu_per_call $w redis)
  printf '  %s %.1f vs %.1f (%s)' "$w" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
done
echo
# The load tool is the client: its own CPU per call, beside the server's
# above, shows that the tool did not set the pace.
printf 'load tool CPU us per call (on velmorin, on redis):'
for w in W1 W2 W3 W6; do
  printf '  %s %.1f, %.1f' "$w" "$(get $w-velmorin .client.cpu_us_per_call)" "$(get $w-redis .client.cpu_us_per_call)"
done
echo
printf 'back end:'
for kind in "${kinds[@]}"; do printf '  %s %s' "$kind" "$(cat "$RESULTS/W1-$kind.backend")"; done
echo
echo "per call: server CPU us / context switches / system calls (load tool CPU us):"
for w in W1 W1one W7 W2 W3 W6; do
  printf '  %-6s' "$w"
  for kind in "${kinds[@]}" redis-io4 redis-io8; do
    [[ -f $RESULTS/$w-$kind.json ]] || continue
    printf '  %s %.1f/%.2f/%.2f (%.1f)' "$kind" "$(cpu_per_call $w $kind)" \
      "$(get $w-$kind .server.context_switches_per_call)" "$(syscalls_per_call $w $kind)" \
      "$(get $w-$kind .client.cpu_us_per_call)"
  done
  echo
done
printf 'W1 (%s load tool threads) calls/s:' "$TOOL_THREADS"
for kind in "${kinds[@]}" redis-io4 redis-io8; do
  printf '  %s %s' "$kind" "$(num "$(get W1-$kind .calls_per_s)")"
done
echo
for w in W7 W1one; do
  ours=$(cpu_per_call $w velmorin); theirs=$(cpu_per_call $w redis)
  printf '%s server CPU per call vs redis: %.1f vs %.1f us (ratio %s, target <= 1.0)\n' "$w" \
    "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
done
if [[ " ${kinds[*]} " == *" velmorin-epoll "* ]]; then
  printf 'velmorin-epoll (vs redis):'
  for w in W1 W2 W6; do
    printf '  %s %s calls/s (%s)' "$w" "$(num "$(get $w-velmorin-epoll .calls_per_s)")" \
      "$(ratio "$(get $w-velmorin-epoll .calls_per_s)" "$(get $w-redis .calls_per_s)")"
  done
  ours=$(get W3-velmorin-epoll .reply_bytes_per_s)
  printf '  W3 %s MB/s (iperf3 x %s)' "$(num "$(awk -v v="$ours" 'BEGIN{print v/1e6}')")" "$(ratio "$ours" "$iperf_bps")"
  printf '  W5 %s B/conn' "$(num "$(get W5-velmorin-epoll .server.rss_per_idle_connection_bytes)")"
  echo
  printf 'velmorin-epoll CPU us per call and p99 (us):'
  for w in W1 W2 W3 W6; do
    printf '  %s %.1f p99 %s' "$w" "$(cpu_per_call $w velmorin-epoll)" "$(num "$(get $w-velmorin-epoll .latency_us.p99)")"
  done
  echo
fi
