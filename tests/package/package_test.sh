#!/usr/bin/env bash
# Builds the Debian package from a Release build directory and checks it as a
# user would meet it: its file list and control fields, the versions its
# programs print, its systemd units, and the unpacked server and client
# talking to each other.
#
#   package_test.sh BUILD_DIR SCRATCH_DIR VERSION "PROGRAM;PROGRAM;..."
#
# The package is made in SCRATCH_DIR, so the build directory's own package
# (`make package`) is left alone. The serving part runs the unpacked server in
# a private network namespace, as every test that starts the real server
# does; without the right to create one (root) the test reports itself
# skipped (status 77) after the checks that need no privilege.
set -euo pipefail

build=$(cd "${1:?build directory}" && pwd)
scratch=${2:?scratch directory}
version=${3:?version}
IFS=';' read -r -a programs <<<"${4:?programs}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
root=$scratch/root

# --- the package and its file list ------------------------------------------
"${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb=$scratch/out/velmorin_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb") in $scratch/out: $(ls "$scratch/out")"

expected=(./usr/share/doc/velmorin/README.md ./usr/share/doc/velmorin/SECURITY.md
          ./usr/share/doc/velmorin/examples/README.md ./usr/share/doc/velmorin/examples/haproxy.cfg
          ./usr/lib/systemd/system/velmorin.service)
for p in "${programs[@]}"; do
  expected+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz")
done
has_web=false
for p in "${programs[@]}"; do [ "$p" = velmorin-web ] && has_web=true; done
$has_web && expected+=(./usr/lib/systemd/system/velmorin-web.service)
for p in "${programs[@]}"; do
  [ "$p" = velmorin-relay ] && expected+=(./usr/lib/systemd/system/velmorin-relay@.service)
done

dpkg-deb -c "$deb" >"$scratch/contents"
# Every entry that is not a directory, as "./path".
actual=$(awk '$1 !~ /^d/ { print $6 }' "$scratch/contents" | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$want" ]; then
  echo "package contents:" >&2
  cat "$scratch/contents" >&2
  diff <(echo "$want") <(echo "$actual") >&2 || true
  fail "the package holds other files than expected (< missing, > extra)"
fi
echo "files: $(echo "$actual" | wc -l), as expected"
# Everything belongs to root; programs are executable, nothing else is.
awk '$2 != "root/root" { bad = 1; print } END { exit bad }' "$scratch/contents" ||
  fail "entries not owned by root/root"
awk '$1 !~ /^d/ && ($6 ~ /^[.][/]usr[/]bin[/]/) != ($1 == "-rwxr-xr-x") { bad = 1; print }
     END { exit bad }' "$scratch/contents" || fail "wrong permissions"

# --- control fields -----------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = velmorin ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the programs' libraries: at least the C and C++ runtimes.
[[ $depends == *libc6* && $depends == *libstdc++6* ]] ||
  fail "Depends is not the computed one: '$depends'"
echo "Depends: $depends"
# Installing starts nothing: no maintainer scripts at all.
dpkg-deb -e "$deb" "$scratch/control"
scripts=$(cd "$scratch/control" && ls | grep -vx -e control -e md5sums || true)
[ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"

# --- the unpacked programs ------------------------------------------------------
dpkg -x "$deb" "$root"
# A manual page as text: rendered where man is installed, else its source
# without escapes.
page_text() {
  if command -v man >/dev/null; then
    man -l "$1" 2>&1
  else
    zcat "$1" | sed 's/\\//g'
  fi
}
for p in "${programs[@]}"; do
  [ "$p" = velmorin-server ] && continue
  out=$("$root/usr/bin/$p" --version)
  [ "$out" = "$p $version" ] || fail "$p --version printed '$out'"
  page=$(page_text "$root/usr/share/man/man1/$p.1.gz")
  [[ $page == *--version* && $page == *"$p $version"* ]] ||
    fail "the manual page of $p does not list its options: $page"
done
page=$(page_text "$root/usr/share/man/man1/velmorin-server.1.gz")
[[ $page == *"port 8080"* && $page == *"velmorin $version"* ]] ||
  fail "the manual page of velmorin-server: $page"
echo "versions: $version"

# --- the balancer example: a configuration HAProxy accepts ------------------------
if command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ]; then
  PATH=$PATH:/usr/sbin haproxy -c -q -f "$root/usr/share/doc/velmorin/examples/haproxy.cfg" ||
    fail "haproxy refuses examples/haproxy.cfg"
  echo "examples/haproxy.cfg: valid"
fi

# --- the systemd units ----------------------------------------------------------
units=$root/usr/lib/systemd/system
grep -qx 'ExecStart=/usr/bin/velmorin-server' "$units/velmorin.service" ||
  fail "velmorin.service does not start /usr/bin/velmorin-server"
# A server that cannot open its port exits with status 0, so only a restart
# whatever the status brings the service back.
for unit in "$units"/*.service; do
  grep -qx 'Restart=always' "$unit" || fail "$(basename "$unit") is not restarted whatever its status"
done
if $has_web; then
  grep -qx 'ExecStart=/usr/bin/velmorin-web' "$units/velmorin-web.service" ||
    fail "velmorin-web.service does not start /usr/bin/velmorin-web"
fi
if command -v systemd-analyze >/dev/null; then
  # Checked as copies that start the unpacked programs, since the package is
  # not installed; the manual pages are looked up in the unpacked tree (where
  # man is installed). Any
  # line the check prints (an unknown key, say) is a failure.
  mkdir -p "$scratch/units"
  for unit in "$units"/*.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/units/$(basename "$unit")"
  done
  man_check=yes
  command -v man >/dev/null || man_check=no
  findings=$(cd "$scratch" && MANPATH=$root/usr/share/man \
               systemd-analyze verify --man=$man_check "$scratch"/units/*.service 2>&1) ||
    fail "systemd-analyze verify: $findings"
  [ -z "$findings" ] || fail "systemd-analyze verify: $findings"
  echo "units verified: $(cd "$units" && echo *.service)"
else
  echo "systemd-analyze not available: units not verified"
fi

# --- the unpacked server and client ---------------------------------------------
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: serving needs root and unshare for a private network namespace"
  exit 77
fi
cat >"$scratch/serve.sh" <<'SERVE'
set -euo pipefail
root=$1
scratch=$2
ip link set lo up
# The server ignores arguments: these change nothing.
"$root/usr/bin/velmorin-server" --port 9 ignored >"$scratch/server.out" 2>"$scratch/server.err" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
banner=$'Velmorin server started on port 8080\nWaiting for clients...'
for _ in $(seq 600); do  # up to a minute
  [ "$(cat "$scratch/server.out")" = "$banner" ] && break
  kill -0 $server 2>/dev/null || break
  sleep 0.1
done
[ "$(cat "$scratch/server.out")" = "$banner" ] ||
  { echo "FAIL: no banner; stdout: $(cat "$scratch/server.out") stderr: $(cat "$scratch/server.err")" >&2; exit 1; }
client=$root/usr/bin/velmorin
"$client" --server 127.0.0.1:8080 send --as ann "hello from the package"
"$client" --server '[::1]:8080' send --as bob hi ann
history=$("$client" --server 127.0.0.1:8080 history)
[ "$history" = $'ann: hello from the package\nbob: hi ann' ] ||
  { echo "FAIL: history: '$history'" >&2; exit 1; }
for _ in $(seq 600); do
  [ "$(grep -c '^Received message' "$scratch/server.out")" = 2 ] && break
  sleep 0.1
done
grep -qx 'Received message from ann: hello from the package' "$scratch/server.out" ||
  { echo "FAIL: server output: $(cat "$scratch/server.out")" >&2; exit 1; }
echo "served: send and history through the unpacked client"
SERVE
unshare --net bash "$scratch/serve.sh" "$root" "$scratch"
echo "PASS"
