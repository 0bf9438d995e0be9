#!/usr/bin/env bash
# Installs both clients as their users would, without any network, and talks
# to the real server with each:
#
# - `pip install ./clients/python` into a fresh venv of Debian's python3, then
#   the `velmorin` command it installs (and `python -m velmorin`): send and
#   history; and the Client API;
# - `npm pack` of clients/js and `npm install` of the tarball in an ES module
#   project made as clients/js/README.md says, then the README's example run
#   as written, as JavaScript and compiled as TypeScript; and in a CommonJS
#   project the compiler refuses it with TS1309, as the README warns.
#
#   clients_install_test.sh SCRATCH_DIR
#
# Run it in a network namespace of its own (tests/vectors/in_private_network.sh):
# port 8080 is then free and nothing can reach a package registry.
# VELMORIN_SERVER_BINARY names the server; PYTHON and NODE may name the
# interpreters (default: /usr/bin/python3, node).
set -euo pipefail
if [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=${1:?usage: clients_install_test.sh SCRATCH_DIR}
server_binary=${VELMORIN_SERVER_BINARY:?VELMORIN_SERVER_BINARY is not set}
python=${PYTHON:-/usr/bin/python3}
node=${NODE:-node}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

"$server_binary" >"$scratch/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 3000); do
  "$python" -c 'import socket; socket.create_connection(("127.0.0.1", 8080), 1).close()' 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$scratch/server.log")"
  sleep 0.01
done

# --- Python: pip install into a fresh venv ---------------------------------
"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/pip" install --no-cache-dir --disable-pip-version-check -q "$root/clients/python" \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log"; fail "pip install ./clients/python"; }
cd "$scratch"  # away from the sources: the installed package is used
where=$("$scratch/venv/bin/python" -c 'import velmorin; print(velmorin.__file__)')
[[ $where == "$scratch/venv/"* ]] || fail "velmorin imported from $where, not from the venv"
[ -x "$scratch/venv/bin/velmorin" ] || fail "pip installed no velmorin command"
"$scratch/venv/bin/velmorin" send --as pip "hello from pip" || fail "velmorin send"
history=$("$scratch/venv/bin/velmorin" history)
[ "$history" = "pip: hello from pip" ] || fail "velmorin history printed: $history"
history=$("$scratch/venv/bin/python" -m velmorin history --json)
[ "$history" = $'[\n  {"Sender": "pip", "Content": "hello from pip"}\n]' ] ||
  fail "python -m velmorin history --json printed: $history"
"$scratch/venv/bin/python" - <<'PY' || fail "the Client API of the installed package"
from velmorin import Client, Message
with Client("127.0.0.1", 8080) as client:
    history = client.send_message("api", "hi")
    assert history == [Message("pip", "hello from pip"), Message("api", "hi")], history
    assert client.get_history() == history
PY
echo "python: pip install, send and history: ok"

# --- TypeScript: npm pack, then npm install of the tarball -----------------
(cd "$root/clients/js" && npm pack --silent --pack-destination "$scratch" >"$scratch/pack.log" 2>&1) ||
  { cat "$scratch/pack.log"; fail "npm pack"; }
tarball=$(ls "$scratch"/velmorin-*.tgz)
# The README's example blocks: `<!-- example: FILE -->` before a fenced block.
readme_block() {
  awk -v want="<!-- example: $1 -->" '
    $0 == want { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$root/clients/js/README.md"
}
mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null && npm pkg set type=module || fail "npm init"
npm install --silent --no-audit --no-fund --offline "$tarball" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "npm install of $(basename "$tarball")"; }
[ -f node_modules/velmorin/dist/index.d.ts ] || fail "the package carries no type declarations"
readme_block app.js >app.js
[ -s app.js ] || fail "no example app.js in clients/js/README.md"
"$node" app.js >"$scratch/app.out" 2>"$scratch/app.err" || fail "the README's example: $(cat "$scratch/app.err")"
[ -s "$scratch/app.err" ] && fail "the README's example warned: $(cat "$scratch/app.err")"
[ "$(tail -n 1 "$scratch/app.out")" = "ann: hello" ] || fail "the README's example printed: $(cat "$scratch/app.out")"
cat >check.mjs <<'JS'
import { Client } from 'velmorin';
const client = await Client.connect({ host: '127.0.0.1', port: 8080, timeoutMs: 10000 });
const sent = await client.sendMessage('npm', 'hello from npm');
const history = await client.getHistory();
client.close();
if (JSON.stringify(sent) !== JSON.stringify(history) || history.at(-1).content !== 'hello from npm' ||
    history.length !== 4) {
  console.error('unexpected history', history);
  process.exit(1);
}
JS
"$node" check.mjs || fail "a send and a history call through the installed package"

# The same example as TypeScript, by the pinned compiler of clients/js.
tsc="$root/clients/js/node_modules/.bin/tsc"
if [ -x "$tsc" ]; then
  mv app.js app.ts
  readme_block tsconfig.json >tsconfig.json
  "$tsc" -p . >"$scratch/tsc.log" 2>&1 || { cat "$scratch/tsc.log"; fail "tsc of the README's example"; }
  "$node" app.js >"$scratch/app.out" 2>&1 || fail "the compiled example: $(cat "$scratch/app.out")"
  [ "$(tail -n 1 "$scratch/app.out")" = "ann: hello" ] || fail "the compiled example printed: $(cat "$scratch/app.out")"
  npm pkg set type=commonjs && rm app.js
  if "$tsc" -p . >"$scratch/tsc.log" 2>&1 || ! grep -q "error TS1309" "$scratch/tsc.log"; then
    cat "$scratch/tsc.log"
    fail "in a CommonJS project tsc should refuse the example with TS1309"
  fi
else
  echo "typescript: the pinned compiler is not installed (clients/js/node_modules); the example is not compiled"
fi
echo "typescript: npm pack, npm install, the README's example and a send and history: ok"
