#!/usr/bin/env bash
# demo.sh: rozozid bringing up a real tunnel, on this machine, without
# touching this machine's own network or /etc. Needs root.
#
# It installs what is missing, builds rozozid and the project's test server,
# and makes two network namespaces joined by a veth link:
#
#   rzdemo-cli  198.18.0.1 ── veth ── 198.18.0.2  rzdemo-srv
#   (the client: rozozid,                        (the brisk1 test server with
#    a private /etc)                              its TUN data plane 10.8.0.1,
#                                                 a resolver over HTTP, iperf3)
#
# The voucher names no server of its own, only a resolver URL; rozozid fetches
# the resolver's Zstandard-compressed snapshot and picks the server by ID.
# Once the tunnel is up the demo shows the interface, routes and resolv.conf,
# pings the gateway and measures throughput, then stops rozozid with SIGINT
# and shows that the namespace's routes and DNS are back as they were. On
# exit (also on Ctrl+C or a failure) it removes everything it made.
#
# With ROZOZID_RECONNECT=1 in its environment, the demo runs rozozid in its
# stay-connected mode and, while iperf3 runs through the tunnel, restarts the
# server and then takes the client's link down for 10 s: rozozid comes back
# on the same interface each time, iperf3 runs to its end, and the status
# file and the log say what happened.
#
# Environment: ROZOZID_DEMO_BUILD, the build directory (default build/).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ROZOZID_DEMO_BUILD:-$root/build}"
name=rzdemo
cli=$name-cli
srv=$name-srv
cli_ip=198.18.0.1
srv_ip=198.18.0.2
vpn_port=4433
http_port=8080
server_id=demo-ams-1

if [[ -t 1 ]]; then
  section() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  section() { printf '\n== %s\n' "$*"; }
fi
note() { printf '   %s\n' "$@"; }
indent() { sed 's/^/   /'; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

if [[ $(id -u) -ne 0 ]]; then
  die "run me as root: I create network namespaces and a TUN interface (inside them only)"
fi

# One demo at a time. A demo that was killed outright leaves its namespaces
# behind; the next one, holding the lock, removes them first.
exec {lock_fd}>/run/rzdemo.lock
flock -n "$lock_fd" || die "another demo is running"

work=""
cli_cookie=""
run_dir_before=no
[[ -e /run/rozozid ]] && run_dir_before=yes
pids=()
rz_pid=""

# The terminal, kept: a Ctrl+C can end the demo inside a command whose
# output goes to a file, and cleanup must still be able to report.
exec {tty_out}>&1 {tty_err}>&2

# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  exec 1>&"$tty_out" 2>&"$tty_err"
  stop_all "$rz_pid" "${pids[@]}"
  # rozozid keeps its journal and lock for the client namespace in
  # /run/rozozid, named after the namespace's cookie, and a lock for the
  # resolver file it may change, which holds its PID: this demo's go, and
  # the directory too when the demo made it and nothing else is in it.
  if [[ -n $cli_cookie ]]; then
    rm -f "/run/rozozid/net-$cli_cookie.json" "/run/rozozid/net-$cli_cookie.lock" \
      "/run/rozozid/net-$cli_cookie.status.json"
  fi
  if [[ -n $rz_pid ]]; then
    for lock in /run/rozozid/dns-*.lock; do
      [[ -e $lock && $(tr -d '[:space:]' <"$lock") == "$rz_pid" ]] && rm -f "$lock"
    done
  fi
  [[ $run_dir_before == yes ]] || rmdir /run/rozozid 2>/dev/null
  bash "$root/testing/netns/netns.sh" down "$name"
  [[ -n $work ]] && rm -rf "$work"
  rm -f /run/rzdemo.lock
  if ((status == 0)); then
    printf '\nEverything the demo made is gone: namespaces, processes, files.\n'
  else
    printf '\ndemo: stopped (status %d); everything it made is removed.\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Leftovers of a killed demo (the lock says none is running).
if ip netns list | grep -q -E "^($cli|$srv)( |$)"; then
  bash "$root/testing/netns/netns.sh" down "$name"
  echo "(removed the namespaces $cli and $srv, left by an earlier demo)"
fi

cat <<EOF
rozozid demo: a real VPN tunnel between two network namespaces on this
machine. Nothing outside those namespaces is changed, and everything is
removed at the end (also on Ctrl+C).
EOF

section "Building rozozid (scripts/build.sh into ${build#"$root"/})"
log_build=$(mktemp)
if ! bash "$root/scripts/build.sh" "$build" -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF \
  >"$log_build" 2>&1; then
  tail -n 30 "$log_build" >&2
  rm -f "$log_build"
  die "the build failed"
fi
rm -f "$log_build"
rozozid="$build/cli/cmd/rozozid/rozozid"
server="$build/testing/brisk1server/brisk1server"
overlay="$build/testing/netns/rzt-etc-overlay"
note "$("$rozozid" --version): $rozozid"

work=$(mktemp -d /tmp/rzdemo.XXXXXX)
chmod 700 "$work"
mkdir "$work/www" "$work/bin"

section "Two network namespaces joined by a veth link"
bash "$root/testing/netns/netns.sh" up "$name" 0 >/dev/null
# The network namespace's cookie, which names rozozid's journal there.
cli_cookie=$(ip netns exec "$cli" python3 -c \
  'import socket; s = socket.socket(); print(int.from_bytes(s.getsockopt(socket.SOL_SOCKET, 71, 8), "little"))')
# The client's "home network": its default route goes to the other end of
# the link, where the VPN server also lives.
ip -n "$cli" route add default via "$srv_ip" dev veth-cli
note "$cli  $cli_ip/24 on veth-cli, default route via $srv_ip" \
  "$srv  $srv_ip/24 on veth-srv"

# The client gets a private /etc: a mount namespace of its own in which
# /etc is an overlay whose changes land in the demo's work directory.
# rozozid rewrites /etc/resolv.conf there and keeps its backup next to it,
# in /etc/resolv.conf.zodoriz.bak; neither ever reaches this machine's /etc.
# The holder process keeps that mount namespace alive for the whole demo;
# every command for the client runs inside it (incli).
private_etc "$cli" "$work/etc" "$overlay" \
  "$(printf "# the client namespace's own resolver configuration\nnameserver %s\nsearch demo.internal" "$srv_ip")"
holder=$etc_holder
pids+=("$holder")
incli() { nsenter --target "$holder" --net --mount -- "$@"; }
note "$cli has a private /etc (an overlay that goes away with the demo)"

# rozozid finds `ip`, `resolvectl` and `systemctl` on PATH. With resolvectl
# it would hand the DNS servers to this machine's systemd-resolved, which
# serves every namespace; so it gets a PATH that holds `ip` alone and uses
# the namespace's /etc/resolv.conf instead.
ln -s "$(command -v ip)" "$work/bin/ip"

# The voucher: a JWT whose claims name no server, only the resolver.
exp=$(($(date +%s) + 3600))
expires=$(date -u -d "@$exp" +%Y-%m-%dT%H:%M:%SZ)
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
header=$(printf '{"alg":"none","typ":"JWT"}' | b64url)
claims=$(
  cat <<EOF
{"sub":"demo-user","exp":$exp,"voucherId":"demo-0001","plan":"demo","aud":"rozozid",
 "servers":[],
 "resolvers":["http://$srv_ip:$http_port/servers.json.zst"]}
EOF
)
voucher="$header.$(printf '%s' "$claims" | b64url)."
printf '%s\n' "$voucher" >"$work/voucher.jwt"

section "The VPN server (project's brisk1 test server) in $srv"
# A fresh Ed25519 signing key; the resolver's entry for the server pins its
# public half, so rozozid accepts no other server at that address.
(umask 077 && head -c 32 /dev/urandom | base64 >"$work/server.key")
cat >"$work/policy" <<EOF
VPN_IP=10.8.0.2
GATEWAY=10.8.0.1
DNS_SET=1
DNS=10.8.0.1
EOF
note "policy it hands to clients:"
indent <"$work/policy" | indent
# rozozid presents "cli/1.0.0", a newline and the voucher; the server accepts
# exactly that and nothing else.
start_server() {
  ip netns exec "$srv" "$server" --listen "$srv_ip:$vpn_port" --signing-key "$work/server.key" \
    --policy-file "$work/policy" --tun rzdsrv0 \
    --accept-voucher "$(printf 'cli/1.0.0\n%s' "$voucher")" \
    >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "brisk1server" "$server_pid" "$work/server.log" grep -qs '^tun ' "$work/server.out"
}
start_server
public_key=$(sed -n 's/^public key //p' "$work/server.out")
note "brisk1server listening on $srv_ip:$vpn_port, TUN rzdsrv0 10.8.0.1/24" \
  "its public key: $public_key"

section "The voucher and the resolver"
note "voucher (a JWT; shown decoded, it is unsigned here: rozozid only passes it on):"
printf '%s\n' "$claims" | indent | indent

# The resolver's snapshot: two servers; --server-id picks the second.
cat >"$work/www/servers.json" <<EOF
{"version":1,"expires":"$expires","servers":[
 {"id":"demo-fra-1","endpoint":"$srv_ip:4434","public_key":"$public_key","geo":"de","capabilities":["brisk1"],"weight":10},
 {"id":"$server_id","endpoint":"$srv_ip:$vpn_port","public_key":"$public_key","geo":"nl","capabilities":["brisk1"],"weight":10}]}
EOF
zstd -q -19 "$work/www/servers.json" -o "$work/www/servers.json.zst"
rm "$work/www/servers.json"
ip netns exec "$srv" python3 -u -m http.server "$http_port" --bind "$srv_ip" \
  --directory "$work/www" >"$work/http.log" 2>&1 &
pids+=("$!")
wait_for "the resolver (python3 -m http.server)" "$!" "$work/http.log" \
  grep -qs '^Serving HTTP' "$work/http.log"
note "resolver: http://$srv_ip:$http_port/servers.json.zst ($(stat -c %s "$work/www/servers.json.zst") bytes, zstd)," \
  "listing demo-fra-1 and $server_id"

ip netns exec "$srv" iperf3 -s -B 10.8.0.1 >"$work/iperf-server.log" 2>&1 &
pids+=("$!")

section "Before: the client namespace"
incli ip route >"$work/routes.before"
incli cat /etc/resolv.conf >"$work/resolv.before"
note "\$ ip route"
indent <"$work/routes.before" | indent
note "\$ cat /etc/resolv.conf"
indent <"$work/resolv.before" | indent

section "Starting rozozid in $cli"
note "\$ ZODORIZ_VOUCHER=\$(cat voucher.jwt) rozozid --server-id $server_id"
# Not through incli: $! must be rozozid itself (nsenter and env exec it),
# not a subshell, so that the SIGINT below reaches it. A script's background
# job starts with SIGINT ignored, and rozozid leaves ignored what it was
# started ignoring (as under nohup); env gives SIGINT back its default, as a
# terminal's job has it.
stay=no
[[ ${ROZOZID_RECONNECT:-} == 1 ]] && stay=yes
nsenter --target "$holder" --net --mount -- env -i --default-signal=INT PATH="$work/bin" \
  ${ROZOZID_RECONNECT:+ROZOZID_RECONNECT="$ROZOZID_RECONNECT"} \
  ZODORIZ_VOUCHER="$voucher" "$rozozid" --server-id "$server_id" 2>"$work/rozozid.log" &
rz_pid=$!
wait_for "rozozid" "$rz_pid" "$work/rozozid.log" grep -qs 'tunnel up:' "$work/rozozid.log"
# The log in part: the steps of the bring-up, without the session layer's
# detail lines and without the date and time of each line.
quiet='\] (ConnectClient|nextSessionID|StartTun: (session|vpnIP)|SendVoucher: session|StopTun|CloseSession)'
shown() { grep -F '[zarnvpn]' | grep -v -E "$quiet" | cut -d' ' -f3-; }
note "its log (standard error, to a file), up to \"tunnel up\", in part:"
shown <"$work/rozozid.log" | indent | indent

section "The tunnel at work"
note "\$ ip -brief addr"
incli ip -brief addr | indent | indent
note "\$ ip route"
incli ip route | indent | indent
note "\$ cat /etc/resolv.conf"
incli cat /etc/resolv.conf | indent | indent
note "\$ ping -c 3 10.8.0.1   (the gateway, at the far end of the tunnel)"
incli ping -c 3 -i 0.2 -W 2 10.8.0.1 | sed -n -e '/bytes from/p' -e '/packet loss/p' -e '/^rtt/p' |
  indent | indent
note "\$ iperf3 -c 10.8.0.1 -t 4   (through the tunnel, TLS and ChaCha20-Poly1305)"
if incli iperf3 -c 10.8.0.1 -t 4 -f m >"$work/iperf.log" 2>&1; then
  grep -E 'sender|receiver' "$work/iperf.log" | sed -E 's/^\[ *[0-9]+\] *//' | indent | indent
else
  indent <"$work/iperf.log" | indent
  note "(iperf3 failed; the tunnel is still up)"
fi

if [[ $stay == yes ]]; then
  section "Staying connected (ROZOZID_RECONNECT=1)"
  status_file="/run/rozozid/net-$cli_cookie.status.json"
  # up_again N: waits until the log holds N "tunnel up again" lines.
  ups_again() { (($(grep -c 'tunnel up again:' "$work/rozozid.log") >= $1)); }
  up_again() { wait_for "rozozid" "$rz_pid" "$work/rozozid.log" ups_again "$1"; }
  note "\$ iperf3 -c 10.8.0.1 -t 30 -b 50M   (in the background, through the tunnel)"
  incli iperf3 -c 10.8.0.1 -t 30 -b 50M -f m >"$work/iperf-stay.log" 2>&1 &
  iperf_pid=$!
  pids+=("$iperf_pid")
  sleep 4
  lines_before=$(wc -l <"$work/rozozid.log")
  note "restarting the server (SIGTERM, and a new one 2 s later)"
  kill -TERM "$server_pid"
  gone "$server_pid" 10 || kill -KILL "$server_pid" 2>/dev/null
  sleep 2
  start_server
  up_again 1
  note "rozozid's log meanwhile:"
  tail -n +"$((lines_before + 1))" "$work/rozozid.log" | shown | indent | indent
  note "\$ cat $status_file"
  indent <"$status_file" | indent
  sleep 3
  lines_before=$(wc -l <"$work/rozozid.log")
  note "taking the client's link down for 10 s (ip link set veth-cli down; sleep 10; up)"
  ip -n "$cli" link set veth-cli down
  sleep 5
  note "\$ jq -r '.state, .last_reason' $status_file   (5 s into it)"
  if command -v jq >/dev/null; then
    jq -r '.state, .last_reason' "$status_file" | indent | indent
  else
    grep -E '"(state|last_reason)"' "$status_file" | indent | indent
  fi
  sleep 5
  ip -n "$cli" link set veth-cli up
  up_again 2
  note "rozozid's log meanwhile:"
  tail -n +"$((lines_before + 1))" "$work/rozozid.log" | shown | indent | indent
  note "iperf3, started before both interruptions, ends:"
  iperf_status=0
  wait "$iperf_pid" || iperf_status=$?
  grep -E 'sender|receiver|error' "$work/iperf-stay.log" | sed -E 's/^\[ *[0-9]+\] *//' | indent | indent
  ((iperf_status == 0)) || die "iperf3 did not survive the interruptions (status $iperf_status)"
fi

section "Stopping rozozid with SIGINT (as Ctrl+C would)"
lines_up=$(wc -l <"$work/rozozid.log")
kill -INT "$rz_pid"
rz_status=0
wait "$rz_pid" || rz_status=$?
rz_pid=""
note "rozozid exited with status $rz_status; its log from there:"
tail -n +"$((lines_up + 1))" "$work/rozozid.log" | shown | indent | indent

section "After: the client namespace is as it was"
incli ip route >"$work/routes.after"
incli cat /etc/resolv.conf >"$work/resolv.after"
note "\$ ip route"
indent <"$work/routes.after" | indent
note "\$ cat /etc/resolv.conf"
indent <"$work/resolv.after" | indent
restored=yes
for f in routes resolv; do
  if ! diff -u "$work/$f.before" "$work/$f.after" >"$work/$f.diff"; then
    restored=no
    note "$f differ from before:"
    indent <"$work/$f.diff" | indent
  fi
done
if incli test -e /etc/resolv.conf.zodoriz.bak; then
  restored=no
  note "the backup /etc/resolv.conf.zodoriz.bak is still there"
fi
if incli ip link show zodoriz0 >/dev/null 2>&1; then
  restored=no
  note "the interface zodoriz0 is still there"
fi
if [[ $restored == yes ]]; then
  note "routes and resolv.conf: no difference from before (diff before/after is empty);" \
    "zodoriz0 and the resolv.conf backup are gone"
fi
[[ $rz_status -eq 0 && $restored == yes ]] || die "rozozid did not end cleanly"
