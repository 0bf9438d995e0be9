#!/usr/bin/env bash
# The stages of `make test`, and the long runs of `make fuzz` and `make
# leakcheck`. A stage is a preset of CMakePresets.json (its build directory,
# options, targets and tests), run as `cmake --workflow --preset STAGE`, so
# that the same command reproduces it alone. Every stage ends with one line
# that says how long it took.
#
#   tests/run_stage.sh release              # Release build, every test (build/)
#   tests/run_stage.sh asan-ubsan           # unit and end-to-end tests, ASan + UBSan (build-asan/)
#   tests/run_stage.sh tsan                 # the tests labelled concurrency, TSan (build-tsan/)
#   tests/run_stage.sh fuzz [SECONDS]       # each fuzz target for SECONDS (build-fuzz/)
#   tests/run_stage.sh leakcheck [CALLS]    # the long run under LeakSanitizer (build-asan/)
#
# Sanitizer reports: every process of a sanitizer stage (the test programs and
# the servers they start) writes its reports into DIR/sanitizer-reports as
# well as failing; a stage that leaves any report there fails, so a report in
# a server that a test has already given up on is not lost.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:?usage: run_stage.sh STAGE [ARG]}
started=$(date +%s)
trap 'status=$?; echo "== stage $stage: $(( $(date +%s) - started )) s$([ $status -eq 0 ] || echo ", FAILED")"' EXIT

case $stage in
  release) dir=build ;;
  asan-ubsan | leakcheck) dir=build-asan ;;
  tsan) dir=build-tsan ;;
  fuzz) dir=build-fuzz ;;
  *)
    echo "unknown stage: $stage" >&2
    exit 2
    ;;
esac
reports="$dir/sanitizer-reports"

# Sanitizer settings (the test presets' environment: the first report ends
# the process with a failure), with every report also written below $reports.
sanitizer_env() {
  rm -rf "$reports"
  mkdir -p "$reports"
  local r
  r=$(cd "$reports" && pwd)
  export VELMORIN_ASAN_LOG="log_path=$r/asan" VELMORIN_UBSAN_LOG="log_path=$r/ubsan"
  export VELMORIN_TSAN_LOG="log_path=$r/tsan"
}

# Fails when any process left a report.
check_reports() {
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports in $reports:"
    for f in "$reports"/*; do
      echo "---- $f"
      head -n 80 "$f"
    done
    return 1
  fi
}

case $stage in
  release)
    cmake --workflow --preset release
    ;;
  asan-ubsan | tsan)
    sanitizer_env
    status=0
    cmake --workflow --preset "$stage" || status=$?
    check_reports
    exit $status
    ;;
  fuzz)
    # The modules themselves are built instrumented for the fuzzer.
    FUZZ_SECONDS=${2:-60} cmake --workflow --preset fuzz
    ;;
  leakcheck)
    cmake --preset asan-ubsan >/dev/null
    cmake --build --preset asan-ubsan --target leakcheck_tests
    sanitizer_env
    status=0
    ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:check_initialization_order=1:strict_init_order=1:$VELMORIN_ASAN_LOG" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:$VELMORIN_UBSAN_LOG" LSAN_OPTIONS=exitcode=66 \
      VELMORIN_LEAK_CALLS=${2:-200000} "$dir/tests/leakcheck_tests" || status=$?
    check_reports
    exit $status
    ;;
esac
