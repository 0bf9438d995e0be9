#!/usr/bin/env bash
# `make test-under-load`: the Release and ThreadSanitizer stages of `make test`
# with CPU-bound processes running beside them, as on a busy machine. A test
# that leans on timing (sleeps a while and then asserts what has or has not
# happened, bounds how long an answer takes) instead of waiting for the state
# it needs fails here first.
#
#   tests/under_load.sh HOGS
#
# Both stages run even when the first fails; the hogs are ended on every way
# out, by their pids.
set -euo pipefail
cd "$(dirname "$0")/.."

hogs=${1:?usage: under_load.sh HOGS}

hog_pids=()
stage_pid=
stop_hogs() {
  local pid
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  hog_pids=()
}
# Interrupted: the stage that runs goes too.
interrupted() {
  [ -n "$stage_pid" ] && kill "-$1" "$stage_pid" 2>/dev/null
  exit "$2"
}
trap stop_hogs EXIT
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM

# A stage runs in the background, so that a signal is handled at once.
run_stage() {
  bash tests/run_stage.sh "$@" &
  stage_pid=$!
  local status=0
  wait "$stage_pid" || status=$?
  stage_pid=
  return $status
}

for ((i = 0; i < hogs; i++)); do
  (while :; do :; done) &
  hog_pids+=("$!")
done
echo "== $hogs CPU hogs beside the tests (pids ${hog_pids[*]})"

status=0
run_stage release || status=1
run_stage tsan || status=1
exit $status
