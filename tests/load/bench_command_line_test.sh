#!/usr/bin/env bash
# velmorin-bench's command line: --version on standard output with status 0,
# and every command line it cannot read one line on standard error with
# status 2, as the other programs do, before it connects to anything.
set -u
bench=${1:?usage: bench_command_line_test.sh VELMORIN_BENCH}
failed=0

# args | status | the one line on standard error
cases=(
  "--bogus|2|velmorin-bench: The following argument was not expected: --bogus (see --help)"
  "-c abc|2|velmorin-bench: --connections: Value abc not in range 1 to 1000000 (see --help)"
  "--protocol carrier-pigeon|2|velmorin-bench: --protocol: carrier-pigeon not in {velmorin,redis} (see --help)"
  "--rate -1|2|velmorin-bench: --rate: expected a number above 0, not \"-1\" (see --help)"
  "--rate x|2|velmorin-bench: --rate: expected a number above 0, not \"x\" (see --help)"
  "--version|0|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_err <<<"$c"
  # shellcheck disable=SC2086 # the arguments are words
  err=$("$bench" $args 2>&1 >/dev/null)
  status=$?
  if [ "$status" != "$want_status" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL: velmorin-bench $args: status $status (want $want_status), stderr: $err"
    echo "      want stderr: $want_err"
    failed=1
  fi
done
[ $failed = 0 ] && echo "velmorin-bench command line: ok"
exit $failed
