#!/usr/bin/env bash
# The stages of `make test`, each in a build directory of its own, and the
# long runs of `make fuzz` and `make leakcheck`. Every stage ends with one line
# that says how long it took.
#
#   tests/run_stage.sh release   DIR          # Release build, every test
#   tests/run_stage.sh asan      DIR          # unit and end-to-end tests, ASan + UBSan
#   tests/run_stage.sh tsan      DIR          # concurrency tests, TSan
#   tests/run_stage.sh fuzz      DIR SECONDS  # each fuzz target for SECONDS
#   tests/run_stage.sh leakcheck DIR CALLS    # the long run under LeakSanitizer
#
# Sanitizer reports: every process of a sanitizer stage (the test programs and
# the servers they start) writes its reports into DIR/sanitizer-reports as
# well as failing; a stage that leaves any report there fails, so a report in
# a server that a test has already given up on is not lost.
#
# CMAKE_ARGS (from the Makefile) configures the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:?usage: run_stage.sh STAGE DIR [ARG]}
dir=${2:?usage: run_stage.sh STAGE DIR [ARG]}
started=$(date +%s)
trap 'status=$?; echo "== stage $stage ($dir): $(( $(date +%s) - started )) s$([ $status -eq 0 ] || echo ", FAILED")"' EXIT

# The programs that hold the concurrency tests (tests/CMakeLists.txt labels
# those tests "concurrency").
tsan_targets='callserver_tests chat_tests encoder_tests e2e_tests hostile_tests leakcheck_tests server_tests velmorin-server'

reports="$dir/sanitizer-reports"

# Sanitizer settings: the first report ends the process with a failure.
sanitizer_env() {
  rm -rf "$reports"
  mkdir -p "$reports"
  local r
  r=$(cd "$reports" && pwd)
  export ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$r/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$r/ubsan"
  export LSAN_OPTIONS="exitcode=66"
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$r/tsan"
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

configure() {  # DIR, then cmake options
  local d=$1
  shift
  [ -f "$d/build.ninja" ] || cmake -S . -B "$d" -G Ninja "$@" >/dev/null
}

run_ctest() {  # DIR, then ctest options
  local d=$1
  shift
  ctest --test-dir "$d" --output-on-failure --timeout 600 -j 2 "$@"
}

case $stage in
  release)
    # shellcheck disable=SC2086 # CMAKE_ARGS is a list of options
    [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" ${CMAKE_ARGS:--G Ninja -DCMAKE_BUILD_TYPE=Release}
    cmake --build "$dir"
    run_ctest "$dir"
    ;;
  asan)
    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_BENCH=OFF \
      -DVELMORIN_SANITIZE=address,undefined
    cmake --build "$dir"
    sanitizer_env
    status=0
    run_ctest "$dir" || status=$?
    check_reports
    exit $status
    ;;
  tsan)
    # GCC 12 warns that ThreadSanitizer does not model atomic_thread_fence,
    # which Asio's headers use next to their mutexes (-Wtsan); the warning is
    # about those headers, not about our code.
    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_BENCH=OFF \
      -DVELMORIN_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan
    # shellcheck disable=SC2086 # a list of targets
    cmake --build "$dir" --target $tsan_targets
    sanitizer_env
    status=0
    run_ctest "$dir" -L concurrency || status=$?
    check_reports
    exit $status
    ;;
  fuzz)
    seconds=${3:-60}
    # The modules themselves are built instrumented for the fuzzer.
    configure "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
      -DVELMORIN_FUZZ=ON -DVELMORIN_TESTS=OFF -DVELMORIN_BENCH=OFF \
      -DVELMORIN_SANITIZE=fuzzer-no-link,address,undefined
    cmake --build "$dir" --target decoder_fuzz decoder_pending_fuzz dump_agreement_fuzz \
      connection_fuzz
    FUZZ_SECONDS=$seconds fuzz/run_fuzz.sh "$dir"
    ;;
  leakcheck)
    calls=${3:-200000}
    configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_BENCH=OFF \
      -DVELMORIN_SANITIZE=address,undefined
    cmake --build "$dir" --target leakcheck_tests
    sanitizer_env
    status=0
    VELMORIN_LEAK_CALLS=$calls "$dir/tests/leakcheck_tests" || status=$?
    check_reports
    exit $status
    ;;
  *)
    echo "unknown stage: $stage" >&2
    exit 2
    ;;
esac
