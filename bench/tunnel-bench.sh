#!/usr/bin/env bash
# tunnel-bench.sh: rozozid and the project's brisk1 server measured side by
# side with other tunnels on this machine, by the tunnel-bench harness from
# the shared folder (throughput both ways, RTT, CPU seconds per GB on each
# side). Needs root: the harness makes two network namespaces and TUN
# interfaces inside them, and removes everything when it ends.
#
# Kinds, in this order:
#   openvpn-tcp:CHACHA20-POLY1305  OpenVPN 2.6 over TCP (the reference row)
#   openvpn-udp:AES-256-GCM        OpenVPN 2.6 over UDP
#   wireguard-go                   Debian's wireguard-go
#   probe-tls-x                    the harness's calibration probe: a TUN<->TLS
#                                  pump with a second ChaCha20-Poly1305 layer,
#                                  the same double encryption as brisk1
#   rozozid                        rozozid against brisk1server
# The table's ratios are against openvpn-tcp:CHACHA20-POLY1305; a second
# ratio block compares every kind with probe-tls-x, and bench/targets.py
# then checks rozozid's figures against its targets. Last, bench/soak.sh
# keeps rozozid busy and idle in turn and checks the memory targets: an idle
# tunnel's client at most 3 MiB of private memory (Private_Clean +
# Private_Dirty) and 6 MiB of Pss, both flat under load. Exit status 1 when
# a target is missed.
#
# Usage: bench/tunnel-bench.sh [options] [-- more tunnel-bench options]
#   --shared DIR    the shared folder that holds bench/tunnel-bench
#                   (default: shared/ beside this repository)
#   --build DIR     the build directory of rozozid and brisk1server (default
#                   $ROZOZID_BENCH_BUILD, else build/); the two programs are
#                   built there (RelWithDebInfo) when it has none
#   --rounds N      rounds over all kinds (default 2)
#   --repeats N     iperf3 runs per direction per round (default 3)
#   --time SECS     length of each iperf3 run (default 5)
#   --soak SECS     length of the memory run (default 120; 0 leaves it out)
#   --out DIR       keep the raw data, logs and summaries in DIR (without it
#                   they go with a temporary dir when the run ends)
# Options after -- go to the harness and win over the ones above; a --kinds
# there needs a --ref among its kinds.
#   --latency MBIT  the latency mode: the link becomes a bottleneck of MBIT
#                   Mbit/s each way with a 50 ms queue (the harness's --rate),
#                   both namespaces use cubic, and pings cross every tunnel
#                   during every iperf3 run (--loaded-ping). Kinds: none (the
#                   bare link, the reference), OpenVPN over TCP and UDP,
#                   wireguard-go and rozozid; 2 rounds of 2 runs of 10 s per
#                   direction unless given; no soak unless given. Targets:
#                   rozozid's loaded RTT against the bare link's (median at
#                   most 1.5x, p99 at most 3x, at most 1 % lost) and its
#                   throughput (at least 0.95x), both directions
#   --compare-build DIR
#                   also measure the rozozid and brisk1server of another
#                   build directory (an older commit, say) as the kind
#                   rozozid-before, in the same run, so that the two are
#                   compared round by round
# With the defaults a run takes about 10 minutes; the latency mode about 9.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared="$root/../shared"
build="${ROZOZID_BENCH_BUILD:-$root/build}"
rounds=2
repeats=3
duration=5
soak=120
client_private_limit_kib=3072
client_pss_limit_kib=6144
out=""
latency=""
compare=""
extra=()
given=()

die() {
  printf 'tunnel-bench.sh: %s\n' "$*" >&2
  exit 2
}
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

while (($# > 0)); do
  case $1 in
    --shared | --build | --rounds | --repeats | --time | --soak | --out | --latency | --compare-build)
      (($# >= 2)) || die "$1 needs a value"
      case $1 in
        --shared) shared=$2 ;;
        --build) build=$2 ;;
        --rounds) rounds=$2 ;;
        --repeats) repeats=$2 ;;
        --time) duration=$2 ;;
        --soak) soak=$2 ;;
        --out) out=$2 ;;
        --latency) latency=$2 ;;
        --compare-build) compare=$2 ;;
      esac
      given+=("$1")
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      extra=("$@")
      break
      ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

if [[ -n $latency ]]; then
  if [[ ! $latency =~ ^[0-9]+$ ]] || ((latency == 0)); then
    die "--latency wants a rate in Mbit/s"
  fi
  # The latency mode's own defaults, where the command line gave none.
  was_given() { [[ " ${given[*]} " == *" $1 "* ]]; }
  was_given --repeats || repeats=2
  was_given --time || duration=10
  was_given --soak || soak=0
fi
if [[ ! $soak =~ ^[0-9]+$ ]] || ! ((soak == 0 || (soak >= 60 && soak <= 600))); then
  die "--soak wants 0 or 60 to 600 seconds"
fi
[[ $(id -u) -eq 0 ]] || die "run me as root: the harness makes network namespaces and TUN interfaces"
harness="$shared/bench/tunnel-bench"
probe="$shared/bench/probe/run-probe.sh"
report="$shared/bench/tunnel-bench-report.py"
for f in "$harness" "$probe" "$report"; do
  [[ -f $f ]] || die "missing $f (give the shared folder with --shared DIR)"
done

bash "$root/scripts/deps.sh"
bash "$root/scripts/bench-deps.sh"

# The two programs, built with optimisation. An existing build directory is
# brought up to date; a debug build is measured only with a warning, since
# its figures say little.
if [[ ! -f $build/CMakeCache.txt ]]; then
  bash "$root/scripts/build.sh" "$build" -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target rozozid brisk1server_bin >/dev/null
# The commands run with the harness's work dir as theirs.
build=$(cd "$build" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $build_type in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) printf 'tunnel-bench.sh: warning: %s is a "%s" build; figures of an unoptimised build mislead\n' \
    "$build" "${build_type:-no type}" >&2 ;;
esac
export RZB_CLIENT="$build/cli/cmd/rozozid/rozozid"
export RZB_SERVER="$build/testing/brisk1server/brisk1server"
[[ -x $RZB_CLIENT && -x $RZB_SERVER ]] || die "no rozozid or brisk1server in $build"
if [[ -n $compare ]]; then
  compare=$(cd "$compare" && pwd) || die "no build directory $compare"
  export RZB_CLIENT_BEFORE="$compare/cli/cmd/rozozid/rozozid"
  export RZB_SERVER_BEFORE="$compare/testing/brisk1server/brisk1server"
  [[ -x $RZB_CLIENT_BEFORE && -x $RZB_SERVER_BEFORE ]] ||
    die "no rozozid or brisk1server in $compare (build them there first)"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/rozozid-bench.XXXXXX")
chmod 700 "$tmp"
trap 'rm -rf -- "$tmp"' EXIT
if [[ -z $out ]]; then
  out="$tmp/results"
fi

# The server's Ed25519 signing key, made here so that its public half can go
# into the voucher before either side starts (the client pins it).
openssl genpkey -algorithm ed25519 -out "$tmp/signing.pem" 2>/dev/null
(umask 077 && openssl pkey -in "$tmp/signing.pem" -outform DER | tail -c 32 | base64 >"$tmp/signing.key")
RZB_PUBKEY=$(openssl pkey -in "$tmp/signing.pem" -pubout -outform DER | tail -c 32 | base64)
export RZB_PUBKEY RZB_SIGNING_KEY="$tmp/signing.key"

# The policy: the client's TUN address in the server's /24, which carries the
# measurement, and a split route elsewhere in the benchmark range, so that
# the client namespace keeps its own routing. No DNS: changing it would write
# a backup file next to /etc/resolv.conf, and under the harness that is the
# machine's own /etc.
export RZB_POLICY="$tmp/policy"
printf 'VPN_IP=198.19.9.2\nGATEWAY=198.19.9.1\nROUTES_SET=1\nROUTE=198.19.10.0/24\n' >"$RZB_POLICY"

# rozozid looks up ip, resolvectl and systemctl on PATH; it gets ip alone, so
# nothing can reach this machine's resolver service.
export RZB_PATH="$tmp/bin"
mkdir "$RZB_PATH"
ln -s "$(command -v ip)" "$RZB_PATH/ip"

# The commands expand their variables when the harness runs them, in the
# namespaces, so they are quoted here as they are.
# shellcheck disable=SC2016
server_cmd='exec "$RZB_SERVER" --listen "$TB_LINK_SERVER_IP:4433" \
  --cert "$TB_SERVER_CERT" --key "$TB_SERVER_KEY" --signing-key "$RZB_SIGNING_KEY" \
  --policy-file "$RZB_POLICY" --tun rzbench0 --tun-addr 198.19.9.1'
server_ready='ss -Hltn "sport = :4433" | grep -q . && ip link show rzbench0 >/dev/null'
# The voucher lists the one server with its pinned key; its header and
# signature are not checked by the client.
# shellcheck disable=SC2016
client_cmd='b64url() { base64 -w0 | tr "+/" "-_" | tr -d "="; }
  claims=$(printf "{\"sub\":\"bench\",\"exp\":4102444800,\"servers\":[{\"id\":\"bench-1\",\"endpoint\":\"%s:4433\",\"public_key\":\"%s\",\"geo\":\"zz\",\"weight\":1}]}" \
    "$TB_LINK_SERVER_IP" "$RZB_PUBKEY")
  voucher="$(printf "{\"alg\":\"none\",\"typ\":\"JWT\"}" | b64url).$(printf "%s" "$claims" | b64url)."
  exec env PATH="$RZB_PATH" "$RZB_CLIENT" --voucher "$voucher"'

# rozozid's kind, and with --compare-build the other build's as well: the
# same commands with the other programs.
rozozid_kinds=(--custom-name rozozid --custom-server-addr 198.19.9.1
  --custom-server-cmd "$server_cmd" --custom-server-ready-cmd "$server_ready"
  --custom-client-cmd "$client_cmd" --custom-ready-timeout 30)
if [[ -n $compare ]]; then
  rozozid_kinds+=(--custom-name rozozid-before --custom-server-addr 198.19.9.1
    --custom-server-cmd "RZB_SERVER=\$RZB_SERVER_BEFORE; $server_cmd"
    --custom-server-ready-cmd "$server_ready"
    --custom-client-cmd "RZB_CLIENT=\$RZB_CLIENT_BEFORE; $client_cmd" --custom-ready-timeout 30)
fi

printf 'rozozid %s (%s build, commit %s) on %s CPUs, %s, kernel %s\n\n' \
  "$("$RZB_CLIENT" --version)" "${build_type:-unknown}" \
  "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" "$(nproc)" \
  "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$(uname -r)"

status=0
if [[ -n $latency ]]; then
  # The bare link is the reference; the probe has no place here.
  ref=none
  kinds="none,openvpn-tcp:CHACHA20-POLY1305,openvpn-udp:AES-256-GCM,wireguard-go,custom:rozozid"
  [[ -z $compare ]] || kinds+=",custom:rozozid-before"
  "$harness" --kinds "$kinds" --ref "$ref" --rounds "$rounds" --repeats "$repeats" \
    --time "$duration" --rate "$latency" --cc cubic --loaded-ping --out "$out" \
    "${rozozid_kinds[@]}" "${extra[@]}" || status=$?
  if [[ -f $out/runs.tsv ]]; then
    echo
    python3 "$report" report "$out" --format json >"$tmp/summary.json" &&
      python3 "$root/bench/targets.py" --latency "$tmp/summary.json" || status=1
  fi
  # The client sends a keepalive every 12 s, past the send queue; the test
  # server logs the gap between two, so a gap's distance from 12 s is how
  # much later one keepalive went out than the one before it.
  cat "$out"/logs/r*-rozozid-server.log 2>/dev/null |
    awk '/keepalive [0-9]+ ms after the last/ {
           d = $3 - 12000; if (d < 0) d = -d; n++; if (d > m) m = d; s += d }
         END { if (n) printf "keepalives: %d gaps, off 12 s by %.1f ms on average, %d ms at most\n", n, s / n, m
               else print "keepalives: no gaps logged" }' || true
else
  ref=openvpn-tcp:CHACHA20-POLY1305
  kinds="$ref,openvpn-udp:AES-256-GCM,wireguard-go,custom:probe-tls-x,custom:rozozid"
  [[ -z $compare ]] || kinds+=",custom:rozozid-before"
  # run-probe.sh builds the probe and defines its kinds; the options given
  # after its own (the kind list, the reference, rozozid's definition) take
  # precedence, so it runs exactly the list above.
  PROBE_KINDS=probe-tls-x bash "$probe" \
    --kinds "$kinds" --ref "$ref" --rounds "$rounds" --repeats "$repeats" --time "$duration" \
    --out "$out" "${rozozid_kinds[@]}" "${extra[@]}" || status=$?

  if [[ -f $out/runs.tsv ]]; then
    echo
    python3 "$report" report "$out" --ref probe-tls-x --format table |
      awk '/^Ratios vs/ { p = 1 } p' || echo "tunnel-bench.sh: no ratios against probe-tls-x" >&2
    echo
    python3 "$report" report "$out" --format json >"$tmp/summary.json" &&
      python3 "$root/bench/targets.py" "$tmp/summary.json" || status=1
  fi
fi

if ((soak > 0)); then
  echo
  bash "$root/bench/soak.sh" --build "$build" --time "$soak" \
    --client-private-limit "$client_private_limit_kib" \
    --client-pss-limit "$client_pss_limit_kib" --out "$out/soak" || status=1
fi
exit "$status"
