#!/usr/bin/env bash
# Calls per second of the C++, Python and TypeScript clients against the same
# server, on one connection, at 1 and at 16 calls in flight: GetHistory of a
# history of 10 short messages. Runs the server in a network namespace of its
# own (needs root). Information only; nothing is asserted.
#
#   clients/bench/compare.sh BUILD_DIR [SECONDS]
set -euo pipefail
if [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: compare.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-3}
if [ "${VELMORIN_IN_NAMESPACE:-}" != 1 ]; then
  exec env VELMORIN_IN_NAMESPACE=1 "$root/tests/vectors/in_private_network.sh" "$0" "$build" "$seconds"
fi
(cd "$root/clients/js" && node_modules/.bin/tsc -p .)
"$build/server/velmorin-server" >/dev/null &
server=$!
trap 'kill $server; wait $server 2>/dev/null || true' EXIT
until python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080), 1).close()' 2>/dev/null; do
  sleep 0.02
done
for i in $(seq 10); do "$build/client/velmorin" send --as "user$i" "message number $i" ; done

cpp() {
  "$build/bench/velmorin-bench" --host 127.0.0.1 -c 1 -p "$1" -d "$seconds" --json -q |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["calls_per_s"]))'
}
printf '%-34s %12s %12s\n' "client (one connection)" "1 in flight" "16 in flight"
printf '%-34s %12s %12s\n' "C++ (velmorin-bench)" "$(cpp 1)" "$(cpp 16)"
printf '%-34s %12s %12s\n' "Python AsyncClient" \
  "$(python3 "$here/calls_per_second.py" --in-flight 1 --seconds "$seconds")" \
  "$(python3 "$here/calls_per_second.py" --in-flight 16 --seconds "$seconds")"
printf '%-34s %12s %12s\n' "Python Client (blocking)" \
  "$(python3 "$here/calls_per_second.py" --blocking --seconds "$seconds")" "-"
printf '%-34s %12s %12s\n' "TypeScript Client" \
  "$(node "$here/calls_per_second.mjs" 1 "$seconds")" "$(node "$here/calls_per_second.mjs" 16 "$seconds")"
