#!/bin/sh
# Runs every fuzz target for a bounded time, one after the other, at low
# priority: first each stored reproducer of an earlier finding once
# (fuzz/regressions/<target>/), then the fuzzer itself, starting from the
# stored corpus (fuzz/corpus/<target>/). fuzz/minimize_corpus.sh folds what a
# run grew back into the stored corpus.
#
#   fuzz/run_fuzz.sh BUILD_DIR        # BUILD_DIR configured with -DVELMORIN_FUZZ=ON
#
# FUZZ_SECONDS sets each target's time (default 60); FUZZ_TARGETS the targets
# (default all: one per fuzz/*_fuzz.cpp, as fuzz/CMakeLists.txt builds them). The growing corpus stays in BUILD_DIR/fuzz/corpus-<target>,
# the fuzzer's log in BUILD_DIR/fuzz/run-<target>.log; inputs that failed land
# in BUILD_DIR/fuzz/findings. Exits non-zero when a target found something.
set -eu
build=${1:?usage: run_fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
src=$(cd "$(dirname "$0")" && pwd)
if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=
  for file in "$src"/*_fuzz.cpp; do
    FUZZ_TARGETS="$FUZZ_TARGETS $(basename "$file" .cpp)"
  done
fi
targets=$FUZZ_TARGETS
work=$(cd "$build/fuzz" && pwd)
mkdir -p "$work/findings"
status=0
for target in $targets; do
  corpus="$work/corpus-$target"
  log="$work/run-$target.log"
  mkdir -p "$corpus"
  regressions="$src/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: $(ls "$regressions" | wc -l) stored reproducers"
    if ! "$work/$target" "$regressions"/* >"$work/regressions-$target.log" 2>&1; then
      tail -n 40 "$work/regressions-$target.log"
      status=1
    fi
  fi
  inputs="$corpus"
  [ -d "$src/corpus/$target" ] && inputs="$inputs $src/corpus/$target"
  echo "== $target for ${seconds}s"
  # shellcheck disable=SC2086 # $inputs is a list of directories
  if ! nice -n 10 "$work/$target" $inputs -max_total_time="$seconds" -rss_limit_mb=4096 \
      -timeout=30 -print_final_stats=1 -artifact_prefix="$work/findings/$target-" \
      >"$log" 2>&1; then
    status=1
    grep -E -A 30 'ERROR|==[0-9]+==|connection_fuzz:|unknown decoder text' "$log" | head -n 60 || true
  fi
  grep -E 'stat::number_of_executed_units|stat::new_units_added|SUMMARY|Test unit written' \
      "$log" || true
done
exit $status
