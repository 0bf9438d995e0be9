# Shell helpers of the benchmark scripts, which run in a network namespace of
# their own: the processes they start, ended on exit, and waiting for a port.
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
