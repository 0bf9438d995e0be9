#!/usr/bin/env bash
# Builds the Debian package from a Release build directory and checks it as a
# user would meet it: its file list and control fields, what lintian finds in
# it, the versions its programs print, its systemd units and how exposed
# systemd rates them, and the unpacked server and client talking to each
# other.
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

doc=./usr/share/doc/velmorin
expected=("$doc/README.md" "$doc/SECURITY.md" "$doc/copyright" "$doc/changelog.gz"
          "$doc/examples/README.md" "$doc/examples/haproxy.cfg"
          "$doc/examples/haproxy-velmorin.conf" "$doc/examples/velmorin.nft"
          ./usr/lib/systemd/system/velmorin.service)
for p in "${programs[@]}"; do
  expected+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz")
done
has_web=false
for p in "${programs[@]}"; do [ "$p" = velmorin-web ] && has_web=true; done
$has_web && expected+=(./usr/lib/systemd/system/velmorin-web.service
                      ./usr/lib/systemd/system/velmorin-web@.service)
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

# --- lintian ----------------------------------------------------------------------
# No error and no warning; what it says at the informational level is shown.
lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian finds errors or warnings in the package"; }
grep -v -e '^N:' -e 'running with root privileges' "$scratch/lintian.log" || true
echo "lintian: no error, no warning"

# --- the unpacked programs ------------------------------------------------------
dpkg -x "$deb" "$root"
# The copyright file holds the licence; the changelog's newest entry is this
# version.
grep -qx 'License: Expat' "$root/usr/share/doc/velmorin/copyright" ||
  fail "the copyright file does not carry the licence"
zcat "$root/usr/share/doc/velmorin/changelog.gz" >"$scratch/changelog"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's newest entry is $changelog_version, the package $version: add an entry"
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

# --- the balancer examples: files HAProxy and nftables accept ---------------------
examples=$root/usr/share/doc/velmorin/examples
if command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ]; then
  PATH=$PATH:/usr/sbin haproxy -c -q -f "$examples/haproxy.cfg" ||
    fail "haproxy refuses examples/haproxy.cfg"
  # Loaded after Debian's own configuration, as the drop-in does it.
  debian_config=/etc/haproxy/haproxy.cfg
  if [ -f "$debian_config" ]; then
    PATH=$PATH:/usr/sbin haproxy -c -q -f "$debian_config" -f "$examples/haproxy.cfg" ||
      fail "haproxy refuses examples/haproxy.cfg after $debian_config"
  fi
  grep -qx 'Environment="EXTRAOPTS=-S /run/haproxy-master.sock -f /etc/haproxy/velmorin.cfg"' \
    "$examples/haproxy-velmorin.conf" || fail "the haproxy drop-in does not load /etc/haproxy/velmorin.cfg"
  # The drop-in replaces EXTRAOPTS: it must keep what Debian's unit puts there.
  haproxy_unit=/lib/systemd/system/haproxy.service
  if [ -f "$haproxy_unit" ]; then
    debian_extra=$(grep -o '"EXTRAOPTS=[^"]*"' "$haproxy_unit" | sed 's/^"EXTRAOPTS=//; s/"$//')
    grep -qF "\"EXTRAOPTS=$debian_extra -f " "$examples/haproxy-velmorin.conf" ||
      fail "the haproxy drop-in drops '$debian_extra' of $haproxy_unit's EXTRAOPTS"
  fi
  echo "examples/haproxy.cfg: valid"
fi
# nft checks a ruleset against the kernel: in a private network namespace,
# which needs root.
if command -v nft >/dev/null && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  unshare --net nft -c -f "$examples/velmorin.nft" || fail "nft refuses examples/velmorin.nft"
  echo "examples/velmorin.nft: valid"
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
  for unit in velmorin-web.service velmorin-web@.service; do
    grep -q '^ExecStart=/usr/bin/velmorin-web --server ${VELMORIN_SERVER} --listen ${VELMORIN_LISTEN} --keepalive ${VELMORIN_KEEPALIVE}$' \
      "$units/$unit" || fail "$unit does not start /usr/bin/velmorin-web with its options"
  done
  # The defaults the units give are the gateway's own.
  help=$("$root/usr/bin/velmorin-web" --help)
  for option in server:VELMORIN_SERVER listen:VELMORIN_LISTEN keepalive:VELMORIN_KEEPALIVE; do
    default=$(sed -n "s/^ *--${option%%:*} [^=]*=\([^ ]*\).*/\1/p" <<<"$help")
    [ -n "$default" ] && grep -Eq "^Environment=(.* )?${option#*:}=${default}( |\$)" "$units/velmorin-web.service" ||
      fail "velmorin-web.service's ${option#*:} is not the gateway's default '$default'"
  done
  grep -q '^Environment=.*VELMORIN_LISTEN=:%i ' "$units/velmorin-web@.service" ||
    fail "velmorin-web@.service does not listen on the port its instance names"
  grep -qx 'EnvironmentFile=-/etc/default/velmorin-web' "$units/velmorin-web.service" ||
    fail "velmorin-web.service does not read /etc/default/velmorin-web"
  [ "$(grep '^EnvironmentFile=' "$units/velmorin-web@.service")" = \
    $'EnvironmentFile=-/etc/default/velmorin-web\nEnvironmentFile=-/etc/default/velmorin-web-%i' ] ||
    fail "velmorin-web@.service does not read the shared file, then its instance's"
fi
if command -v systemd-analyze >/dev/null; then
  # Checked as copies that start the unpacked programs, since the package is
  # not installed; the manual pages are looked up in the unpacked tree (where
  # man is installed). Any
  # line the check prints (an unknown key, say) is a failure.
  # The template is checked as one of its instances.
  mkdir -p "$scratch/units"
  for unit in "$units"/*.service; do
    name=$(basename "$unit")
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/units/${name/@./@8081.}"
  done
  man_check=yes
  command -v man >/dev/null || man_check=no
  findings=$(cd "$scratch" && MANPATH=$root/usr/share/man \
               systemd-analyze verify --man=$man_check "$scratch"/units/*.service 2>&1) ||
    fail "systemd-analyze verify: $findings"
  [ -z "$findings" ] || fail "systemd-analyze verify: $findings"
  echo "units verified: $(cd "$units" && echo *.service)"
  # How exposed systemd rates each unit, on its scale of 0 (locked down) to
  # 10: at most 2.0 (the threshold is in tenths).
  scores=$(systemd-analyze security --offline=true --threshold=20 --no-pager "$scratch"/units/*.service 2>&1) ||
    { echo "$scores" >&2; fail "a unit is rated above 2.0 by systemd-analyze security"; }
  grep 'Overall exposure' <<<"$scores"
else
  echo "systemd-analyze not available: units not verified"
fi

# --- the unpacked server and client ---------------------------------------------
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: serving needs root and unshare for a private network namespace"
  exit 77
fi
# Each run in a private network namespace of its own: the unpacked server,
# then the client sends and reads the history through it. LAUNCH, when
# given, starts the server under a unit's system call filter and address
# families (with_unit_syscall_filter.py); BACKEND is then the back end it
# must serve on, seen in its descriptors: io_uring where the filter lets it
# through, epoll where it is refused.
cat >"$scratch/serve.sh" <<'SERVE'
set -euo pipefail
root=$1
scratch=$2
backend=$3
shift 3
launch=("$@")
ip link set lo up
out=$scratch/server-$backend.out
err=$scratch/server-$backend.err
# The server ignores arguments: these change nothing.
"${launch[@]}" "$root/usr/bin/velmorin-server" --port 9 ignored >"$out" 2>"$err" &
server=$!
gateway=
trap 'kill $server $gateway 2>/dev/null; wait $server $gateway 2>/dev/null || true' EXIT
banner=$'Velmorin server started on port 8080\nWaiting for clients...'
for _ in $(seq 600); do  # up to a minute
  [ "$(cat "$out")" = "$banner" ] && break
  kill -0 $server 2>/dev/null || break
  sleep 0.1
done
[ "$(cat "$out")" = "$banner" ] ||
  { echo "FAIL: no banner; stdout: $(cat "$out") stderr: $(cat "$err")" >&2; exit 1; }
client=$root/usr/bin/velmorin
"$client" --server 127.0.0.1:8080 send --as ann "hello from the package"
"$client" --server '[::1]:8080' send --as bob hi ann
history=$("$client" --server 127.0.0.1:8080 history)
[ "$history" = $'ann: hello from the package\nbob: hi ann' ] ||
  { echo "FAIL: history: '$history'" >&2; exit 1; }
for _ in $(seq 600); do
  [ "$(grep -c '^Received message' "$out")" = 2 ] && break
  sleep 0.1
done
grep -qx 'Received message from ann: hello from the package' "$out" ||
  { echo "FAIL: server output: $(cat "$out")" >&2; exit 1; }
# Which back end serves: an io_uring back end holds a ring per loop.
rings=$(find /proc/$server/fd -lname 'anon_inode:\[io_uring\]' | wc -l)
case $backend in
  io_uring) [ "$rings" -gt 0 ] || { echo "FAIL: the server does not serve on io_uring" >&2; exit 1; } ;;
  epoll) [ "$rings" = 0 ] || { echo "FAIL: the server holds io_uring rings though refused" >&2; exit 1; } ;;
esac
echo "served ($backend): send and history through the unpacked client"
[ -x "$root/usr/bin/velmorin-web" ] && [ -n "${GATEWAY_UNIT:-}" ] || exit 0
# The gateway under its unit's filter: a post through it reaches the server.
"$(dirname "${launch[0]}")/with_unit_syscall_filter.py" "$GATEWAY_UNIT" -- \
  "$root/usr/bin/velmorin-web" --server localhost:8080 --listen 127.0.0.1:8081 \
  >"$scratch/gateway.out" 2>&1 &
gateway=$!
python3 - <<'POST' || { echo "FAIL: the gateway under its filter: $(cat "$scratch/gateway.out")" >&2; exit 1; }
import json, time, urllib.request
deadline = time.monotonic() + 60
while True:
    try:
        with urllib.request.urlopen("http://127.0.0.1:8081/healthz") as answer:
            if answer.status == 200:
                break
    except OSError:
        pass
    if time.monotonic() > deadline:
        raise SystemExit("the gateway did not become healthy")
    time.sleep(0.1)
post = urllib.request.Request("http://127.0.0.1:8081/api/messages", method="POST",
                              data=json.dumps({"Sender": "cy", "Content": "via the gateway"}).encode(),
                              headers={"Content-Type": "application/json"})
with urllib.request.urlopen(post) as answer:
    assert answer.status == 200, answer.status
POST
history=$("$client" --server 127.0.0.1:8080 history)
[ "$(tail -n 1 <<<"$history")" = "cy: via the gateway" ] ||
  { echo "FAIL: history after the gateway's post: '$history'" >&2; exit 1; }
echo "served: a post through the unpacked gateway under its unit's system call filter"
SERVE
unshare --net bash "$scratch/serve.sh" "$root" "$scratch" any
# Under velmorin.service's system call filter, which lets io_uring through;
# then with io_uring refused, as the README's drop-in does it. Needs
# systemd-analyze to expand the filter's groups, and libseccomp.
filter=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/with_unit_syscall_filter.py
if command -v systemd-analyze >/dev/null; then
  GATEWAY_UNIT=$units/velmorin-web.service \
    unshare --net bash "$scratch/serve.sh" "$root" "$scratch" io_uring "$filter" "$units/velmorin.service" --
  unshare --net bash "$scratch/serve.sh" "$root" "$scratch" epoll "$filter" "$units/velmorin.service" \
    --also '~io_uring_setup io_uring_enter io_uring_register' --
else
  echo "systemd-analyze not available: not served under the units' system call filters"
fi
# The firewall example loaded as shipped, in the server's namespace, with a
# second namespace for the peers behind a virtual link: from a listed
# gateway address port 8080 answers, from any other it is refused with a
# reset, and over loopback it answers.
if command -v nft >/dev/null; then
  cat >"$scratch/firewall.sh" <<'FIREWALL'
set -euo pipefail
root=$1
scratch=$2
examples=$root/usr/share/doc/velmorin/examples
ip link set lo up
"$root/usr/bin/velmorin-server" >"$scratch/firewall-server.out" 2>&1 &
server=$!
unshare --net sleep 600 &
peers=$!
trap 'kill $server $peers 2>/dev/null; wait $server $peers 2>/dev/null || true' EXIT
in_peers() { nsenter --net=/proc/$peers/ns/net "$@"; }
if ! ip link add velmorin0 type veth peer name velmorin1 2>"$scratch/veth.err"; then
  echo "firewall not tried: no virtual link ($(cat "$scratch/veth.err"))"
  exit 0
fi
ip link set velmorin1 netns $peers
ip addr add 192.0.2.1/24 dev velmorin0
ip addr add 2001:db8::1/64 dev velmorin0 nodad
ip link set velmorin0 up
in_peers ip link set lo up
in_peers ip link set velmorin1 up
for address in 192.0.2.11/24 192.0.2.99/24; do in_peers ip addr add $address dev velmorin1; done
for address in 2001:db8::11/64 2001:db8::99/64; do in_peers ip addr add $address dev velmorin1 nodad; done
nft -f "$examples/velmorin.nft"
for _ in $(seq 600); do
  grep -q '^Waiting for clients' "$scratch/firewall-server.out" && break
  sleep 0.1
done
in_peers python3 - <<'PEERS'
import socket, time
def outcome(server, source):
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    deadline = time.monotonic() + 60
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.bind((source, 0))
            try:
                s.connect((server, 8080))
                return "answers"
            except ConnectionRefusedError:
                return "refused"
            except OSError as error:  # the link or the address not ready yet
                if time.monotonic() > deadline:
                    return f"failed: {error}"
        time.sleep(0.1)
cases = [("192.0.2.1", "192.0.2.11", "answers"), ("192.0.2.1", "192.0.2.99", "refused"),
         ("2001:db8::1", "2001:db8::11", "answers"), ("2001:db8::1", "2001:db8::99", "refused")]
for server, source, expected in cases:
    seen = outcome(server, source)
    if seen != expected:
        raise SystemExit(f"FAIL: port 8080 from {source}: {seen}, expected: {expected}")
PEERS
"$root/usr/bin/velmorin" --server 127.0.0.1:8080 history >/dev/null
echo "firewall: port 8080 answers the listed gateways and loopback, refuses the rest"
FIREWALL
  unshare --net bash "$scratch/firewall.sh" "$root" "$scratch"
fi
echo "PASS"
