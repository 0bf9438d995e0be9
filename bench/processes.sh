# Shell helpers of the benchmark scripts, which run in a network namespace of
# their own: the processes they start, ended on exit, waiting for a port, the
# chat server with a filled history, and the CPU time of processes.
# Sourced, not run.

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() {  # port: waits up to 10 s for something to accept on 127.0.0.1
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  return 1
}

# Starts the chat server ($SERVER) on 8080 and fills its history with
# `messages` messages of 64 bytes through the load tool ($BENCH); the
# server's pid is left in `server`.
start_filled_server() {  # messages
  "$SERVER" >/dev/null 2>&1 &
  server=$!
  pids+=("$server")
  wait_port 8080
  echo "filling the history with $1 messages" >&2
  "$BENCH" -q --fill "$1" --fill-size 64 -n 1 --mix get >/dev/null
}

cpu_ns() {  # pids...: nanoseconds their threads have run so far
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat; done | awk '{ t += $1 } END { printf "%.0f", t }'
}
