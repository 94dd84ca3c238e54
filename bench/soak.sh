#!/usr/bin/env bash
# soak.sh: rozozid and the project's brisk1 server kept busy for a bounded
# time, watched for leaks. Needs root: it makes two network namespaces joined
# by a veth link, a private /etc for the client and a TUN interface in each,
# and removes all of it when it ends (also on Ctrl+C or a failure).
#
#   soakPID-cli 198.18.77.1 -- veth -- 198.18.77.2 soakPID-srv
#   rozozid, a private /etc                       brisk1server (TUN 198.19.77.1),
#                                                 iperf3 -s
#
# rozozid takes the default route and DNS of its namespace. The run is a
# row of cycles: iperf3 through the tunnel one way, an idle gap, the other
# way, an idle gap. The gaps are longer than the 12 s keepalive period, so
# keepalives run in every gap, alone. Every few seconds it samples both
# processes: their own memory from /proc/PID/smaps_rollup, Threads from
# /proc/PID/status and the number of entries in /proc/PID/fd.
#
# The memory figures are the process's own cost, not what it maps:
#   private  Private_Clean + Private_Dirty: pages that this process alone
#            maps (its heap, stacks, written data, and library pages no
#            other process has mapped); what ending it would free.
#   pss      Pss: the private pages plus each shared page divided by the
#            number of processes mapping it (libc, libcrypto and the like
#            count a fraction each).
# VmRSS, which counts every shared library page in full, says more about
# the rest of the machine than about this process.
#
# What counts as a leak, for each process, on the samples after the warm-up
# (the first cycle, in which buffers, thread arenas and the like reach their
# working size):
#   - descriptors and threads: every sample taken in an idle gap shows the
#     same count as the first one. With no traffic there is nothing that
#     should hold a descriptor or a thread beyond the steady set.
#   - memory, private and pss each: the highest of the last third of those
#     samples exceeds the highest of the first third by no more than 1 MiB.
#     Comparing
#     highs of whole thirds, each holding several cycles, keeps the noise of a
#     single burst out, while a leak of a few bytes per packet (gigabytes of
#     traffic pass) or of a buffer per cycle or keepalive shows up as growth.
#     Smaller leaks, a few bytes per keepalive, are the sanitizers' job.
# At the end rozozid must still carry packets; then it is stopped with SIGINT
# and must exit with status 0, leaving the namespace's routes and
# /etc/resolv.conf as they were before it started, with no backup file and no
# TUN interface left.
#
# Usage: bench/soak.sh [options]
#   --time SECS      length of the run, 60 to 600 (default 600)
#   --interval SECS  time between samples, 1 to 10 (default 2)
#   --build DIR      build directory of rozozid and brisk1server (default
#                    $ROZOZID_SOAK_BUILD, else build/); both are built there
#                    (RelWithDebInfo) or brought up to date first
#   --client-private-limit KIB, --client-pss-limit KIB
#                    also fail when the client's private memory, or its
#                    pss, in any idle sample after the warm-up is above KIB
#                    (an idle tunnel's memory targets)
#   --out DIR        keep the samples (samples.tsv), the iperf3 results
#                    (traffic.tsv), the logs and the summary in DIR; without
#                    it they are removed at the end
# Exit status: 0 when nothing grew or went over its limit and rozozid ended
# cleanly, 1 when a check failed, 2 on a usage error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ROZOZID_SOAK_BUILD:-$root/build}"
duration=600
interval=2
out=""
client_private_limit=0
client_pss_limit=0

# The schedule: seconds of iperf3 per direction and of each idle gap.
traffic_secs=8
idle_secs=15
mem_slack_kib=1024

name="soak$$"
cli=$name-cli
srv=$name-srv
net=77
srv_ip=198.18.$net.2
vpn_ip=198.19.$net.2
gateway=198.19.$net.1
vpn_port=4433

die() {
  printf 'soak.sh: %s\n' "$*" >&2
  exit 1
}
usage_error() {
  printf 'soak.sh: %s\n' "$*" >&2
  exit 2
}
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

while (($# > 0)); do
  case $1 in
    --time | --interval | --build | --out | --client-private-limit | --client-pss-limit)
      (($# >= 2)) || usage_error "$1 needs a value"
      case $1 in
        --client-private-limit) client_private_limit=$2 ;;
        --client-pss-limit) client_pss_limit=$2 ;;
        --time) duration=$2 ;;
        --interval) interval=$2 ;;
        --build) build=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) usage_error "unknown option $1 (see --help)" ;;
  esac
done
[[ $duration =~ ^[0-9]+$ ]] || usage_error "--time wants whole seconds"
((duration <= 600)) || usage_error "--time: at most 600 s"
((duration >= 60)) || usage_error "--time: at least 60 s (the warm-up alone takes about 50)"
[[ $client_private_limit =~ ^[0-9]+$ ]] || usage_error "--client-private-limit wants whole KiB"
[[ $client_pss_limit =~ ^[0-9]+$ ]] || usage_error "--client-pss-limit wants whole KiB"
if [[ ! $interval =~ ^[0-9]+$ ]] || ((interval < 1 || interval > 10)); then
  usage_error "--interval wants 1 to 10 whole seconds"
fi

[[ $(id -u) -eq 0 ]] || die "run me as root: I create network namespaces and TUN interfaces (inside them only)"
for tool in ip iperf3 nsenter unshare ping cmake; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/deps.sh installs it)"
done

work=""
pids=()
rz_pid=""
srv_pid=""
ns_made=no

# private_etc, wait_for and stop_all, shared with demo.sh.
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # Output that nobody reads any more must not cut the cleanup short.
  trap '' PIPE
  set +e
  stop_all "$rz_pid" "${pids[@]}"
  [[ $ns_made == yes ]] && bash "$root/testing/netns/netns.sh" down "$name"
  [[ -n $work ]] && rm -rf -- "$work"
  if ((status != 0)); then
    printf 'soak.sh: stopped (status %d); everything it made is removed.\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Trapped rather than left to end the shell, so that the cleanup runs as for
# any other exit (and not from inside a signal handler, where ended children
# are not reaped and would look alive).
trap 'exit 141' PIPE

# Stale namespaces of a soak that was killed outright: named, not removed,
# since a PID that is gone says nothing about who made them.
stale=$(ip netns list | awk '/^soak[0-9]+-(cli|srv)( |$)/ { print $1 }' | tr '\n' ' ')
[[ -z $stale ]] || printf 'soak.sh: note: namespaces of an earlier soak remain: %s(bash testing/netns/netns.sh down soakPID removes a pair)\n' "$stale" >&2

# The two programs, built with optimisation: a soak of a debug build says
# little about the memory a release keeps.
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target rozozid brisk1server_bin rzt-etc-overlay -j "$(nproc)" >/dev/null ||
  die "building rozozid, brisk1server and rzt-etc-overlay in $build failed"
build=$(cd "$build" && pwd)
rozozid="$build/cli/cmd/rozozid/rozozid"
server="$build/testing/brisk1server/brisk1server"
overlay="$build/testing/netns/rzt-etc-overlay"
[[ -x $rozozid && -x $server && -x $overlay ]] ||
  die "no rozozid, brisk1server or rzt-etc-overlay in $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/rozozid-soak.XXXXXX")
chmod 700 "$work"
mkdir "$work/bin"
if [[ -n $out ]]; then
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
else
  out="$work/out"
  mkdir "$out"
fi

bash "$root/testing/netns/netns.sh" up "$name" "$net" >/dev/null
ns_made=yes
ip -n "$cli" route add default via "$srv_ip" dev veth-cli

# The client's private /etc, so rozozid's rewrite of resolv.conf and its
# backup never reach this machine's /etc. The holder keeps its mount
# namespace alive; every client command runs inside it (incli).
private_etc "$cli" "$work/etc" "$overlay" \
  "$(printf "# the soak client namespace's own resolver configuration\nnameserver %s" "$srv_ip")"
holder=$etc_holder
pids+=("$holder")
incli() { nsenter --target "$holder" --net --mount -- "$@"; }

# rozozid finds ip, resolvectl and systemctl on PATH; with ip alone it uses
# the namespace's /etc/resolv.conf and never reaches this machine's resolver.
ln -s "$(command -v ip)" "$work/bin/ip"

(umask 077 && head -c 32 /dev/urandom | base64 >"$work/server.key")
printf 'VPN_IP=%s\nGATEWAY=%s\nDNS_SET=1\nDNS=%s\n' "$vpn_ip" "$gateway" "$gateway" >"$work/policy"
# `ip netns exec` runs the program in its own place, so $! is brisk1server.
ip netns exec "$srv" "$server" --listen "$srv_ip:$vpn_port" --signing-key "$work/server.key" \
  --policy-file "$work/policy" --tun rzsoak0 --tun-addr "$gateway" \
  >"$work/server.out" 2>"$out/server.log" &
srv_pid=$!
pids+=("$srv_pid")
wait_for "brisk1server" "$srv_pid" "$out/server.log" grep -qs '^tun ' "$work/server.out"
public_key=$(sed -n 's/^public key //p' "$work/server.out")

ip netns exec "$srv" iperf3 -s -B "$gateway" >"$work/iperf-server.log" 2>&1 &
iperf_srv=$!
pids+=("$iperf_srv")
listening() { [[ -n $(ss -N "$srv" -Hltn "sport = :5201") ]]; }
wait_for "iperf3 -s" "$iperf_srv" "$work/iperf-server.log" listening

# The voucher names the one server and pins its key; its header and
# signature are not checked by the client.
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
claims=$(printf '{"sub":"soak","exp":%d,"servers":[{"id":"soak-1","endpoint":"%s:%d","public_key":"%s","geo":"zz","weight":1}]}' \
  "$(($(date +%s) + 86400))" "$srv_ip" "$vpn_port" "$public_key")
voucher="$(printf '{"alg":"none","typ":"JWT"}' | b64url).$(printf '%s' "$claims" | b64url)."

incli ip route >"$work/routes.before"
incli cat /etc/resolv.conf >"$work/resolv.before"

# nsenter and env run rozozid in their own place, so $! is rozozid and the
# SIGINT at the end reaches it. A script's background job starts with SIGINT
# ignored, which rozozid keeps (as under nohup); env gives it back its
# default, as a terminal's job has it.
nsenter --target "$holder" --net --mount -- env -i --default-signal=INT PATH="$work/bin" \
  ZODORIZ_VOUCHER="$voucher" "$rozozid" 2>"$out/rozozid.log" &
rz_pid=$!
wait_for "rozozid" "$rz_pid" "$out/rozozid.log" grep -qs 'tunnel up:' "$out/rozozid.log"
for p in "$rz_pid:rozozid" "$srv_pid:brisk1server"; do
  [[ $(cat "/proc/${p%%:*}/comm") == "${p#*:}" ]] || die "PID ${p%%:*} is not ${p#*:}"
done

# sample PHASE: one line per process into samples.tsv.
start=$EPOCHREALTIME
elapsed() { awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
printf 'time_s\tphase\twarm\tprocess\tprivate_kib\tpss_kib\tfds\tthreads\n' >"$out/samples.tsv"
warm=1
sample() {
  local phase=$1 t p who fds status rollup
  t=$(elapsed)
  for p in "$rz_pid:client" "$srv_pid:server"; do
    who=${p#*:}
    p=${p%%:*}
    # Read before counting descriptors: a process that is gone has neither.
    if ! status=$(cat "/proc/$p/status" 2>/dev/null) ||
      ! rollup=$(cat "/proc/$p/smaps_rollup" 2>/dev/null); then
      local log=$out/rozozid.log
      [[ $who == server ]] && log=$out/server.log
      tail -n 5 "$log" >&2
      die "the $who process ($p) ended during the soak"
    fi
    fds=$(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    awk -v t="$t" -v ph="$phase" -v w="$warm" -v who="$who" -v fds="$fds" '
      /^Private_(Clean|Dirty):/ { priv += $2 } /^Pss:/ { pss = $2 } /^Threads:/ { thr = $2 }
      END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", t, ph, w, who, priv, pss, fds, thr }' \
      <<<"$rollup"$'\n'"$status" >>"$out/samples.tsv"
  done
}

now() { printf '%(%s)T' -1; }
deadline=$(($(now) + duration))

# idle SECS: samples through an idle gap of SECS (cut at the deadline).
idle() {
  local until=$(($(now) + $1))
  ((until <= deadline)) || until=$deadline
  while (($(now) < until)); do
    sample idle
    sleep "$interval"
  done
}

# traffic up|down: one iperf3 run through the tunnel, sampled while it runs.
printf 'time_s\tdirection\tmbit_s\tretransmits\n' >"$out/traffic.tsv"
runs=0
traffic() {
  local dir=$1 flag=() pid status=0 t
  [[ $dir == down ]] && flag=(-R)
  t=$(elapsed)
  # timeout bounds a run that hangs; it passes a signal on to iperf3.
  timeout $((traffic_secs + 30)) nsenter --target "$holder" --net --mount -- \
    iperf3 -c "$gateway" -t "$traffic_secs" "${flag[@]}" -f m --connect-timeout 5000 \
    >"$work/iperf.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  while kill -0 "$pid" 2>/dev/null; do
    sample "$dir"
    sleep "$interval"
  done
  wait "$pid" || status=$?
  unset 'pids[-1]'
  if ((status != 0)); then
    cat "$work/iperf.log" >&2
    die "iperf3 ($dir) through the tunnel failed with status $status"
  fi
  runs=$((runs + 1))
  awk -v t="$t" -v d="$dir" '/ sender$/ { retr = $(NF - 1) } / receiver$/ { rate = $(NF - 2) }
    END { printf "%s\t%s\t%s\t%s\n", t, d, rate, retr }' "$work/iperf.log" >>"$out/traffic.tsv"
}

# The commit the programs were built from: the build's source tree, which
# need not be this checkout.
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ $(git -C "$src" rev-parse --show-toplevel 2>/dev/null) == "$src" ]] &&
  commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null); then
  git -C "$src" diff --quiet HEAD 2>/dev/null || commit+=" with uncommitted changes"
else
  commit="from $src (not a git checkout)"
fi
printf 'soak: %d s, iperf3 %d s each way with %d s idle gaps, a sample every %d s; rozozid %s, %s\n' \
  "$duration" "$traffic_secs" "$idle_secs" "$interval" "$("$rozozid" --version)" "$commit"
cycle=0
warm_end=""
while :; do
  if ((cycle == 1)); then
    warm=0
    warm_end=$(elapsed)
  fi
  for dir in up down; do
    (($(now) + traffic_secs + 2 <= deadline)) || break 2
    traffic "$dir"
    idle "$idle_secs"
  done
  cycle=$((cycle + 1))
done
idle $((deadline - $(now)))
[[ -n $warm_end ]] || die "the run ended inside the warm-up; give a longer --time"

# Still carrying packets at the end.
incli ping -c 3 -i 0.3 -W 2 -q "$gateway" >"$work/ping.log" 2>&1 ||
  { cat "$work/ping.log" >&2; die "rozozid no longer carries packets at the end"; }
incli ip link show zodoriz0 >/dev/null 2>&1 || die "the interface zodoriz0 is gone before the end"

# The verdict, from the samples after the warm-up.
summary=$(awk -F'\t' -v slack="$mem_slack_kib" -v private_limit="$client_private_limit" \
  -v pss_limit="$client_pss_limit" '
  NR == 1 || $3 == 1 { next }
  {
    p = $4; n[p]++; i = n[p]; mem[p, 5, i] = $5; mem[p, 6, i] = $6
    for (m = 5; m <= 8; m++) {
      if (!((p, m) in first)) first[p, m] = $m
      if (!((p, m) in mn) || $m < mn[p, m]) mn[p, m] = $m
      if (!((p, m) in mx) || $m > mx[p, m]) mx[p, m] = $m
      last[p, m] = $m
    }
    if ($2 == "idle") {
      for (m = 5; m <= 6; m++) if ($m > idlemax[p, m]) idlemax[p, m] = $m
      for (m = 7; m <= 8; m++) {
        if (!((p, m) in idle0)) idle0[p, m] = $m
        else if ($m != idle0[p, m]) bad[p, m]++
      }
    }
  }
  END {
    name[5] = "private KiB"; name[6] = "pss KiB"; name[7] = "descriptors"; name[8] = "threads"
    limit[5] = private_limit; limit[6] = pss_limit
    printf "%-7s %-12s %8s %8s %8s %8s  %s\n", "process", "metric", "first", "min", "max", "last", "check"
    failed = 0
    split("client server", procs, " ")
    for (k = 1; k <= 2; k++) {
      p = procs[k]
      if (n[p] < 3) { printf "%s: only %d samples after the warm-up\n", p, n[p]; failed = 1; continue }
      third = int(n[p] / 3)
      for (m = 5; m <= 8; m++) {
        check = ""
        if (m <= 6) {
          a = 0; b = 0
          for (i = 1; i <= third; i++) if (mem[p, m, i] > a) a = mem[p, m, i]
          for (i = n[p] - third + 1; i <= n[p]; i++) if (mem[p, m, i] > b) b = mem[p, m, i]
          ok = b - a <= slack
          check = sprintf("highest of last third - of first third: %+d KiB (limit %d): %s", b - a, slack, ok ? "ok" : "GROWS")
          if (!ok) failed = 1
        } else if (m >= 7) {
          if (!((p, m) in idle0)) { check = "no idle sample: FAILED"; failed = 1 }
          else if (bad[p, m]) { check = sprintf("%d idle samples differ from %d: GROWS", bad[p, m], idle0[p, m]); failed = 1 }
          else check = "same at every idle sample: ok"
        }
        printf "%-7s %-12s %8d %8d %8d %8d  %s\n", p, name[m], first[p, m], mn[p, m], mx[p, m], last[p, m], check
      }
      for (m = 5; m <= 6; m++) {
        if (p != "client" || limit[m] == 0) continue
        ok = ((p, m) in idlemax) && idlemax[p, m] <= limit[m]
        printf "%-7s highest idle %s %d (limit %d): %s\n", p, name[m], idlemax[p, m], limit[m], ok ? "ok" : "TOO HIGH"
        if (!ok) failed = 1
      }
      printf "%-7s %d samples after the warm-up\n", p, n[p]
    }
    exit failed
  }' "$out/samples.tsv") && checks=ok || checks=failed
traffic_line=$(awk -F'\t' 'NR > 1 { n[$2]++; s[$2] += $3; r[$2] += $4 }
  END { printf "iperf3 runs: up %d (mean %.0f Mbit/s), down %d (mean %.0f Mbit/s); retransmits %d",
    n["up"], n["up"] ? s["up"] / n["up"] : 0, n["down"], n["down"] ? s["down"] / n["down"] : 0, r["up"] + r["down"] }' \
  "$out/traffic.tsv")

# Stop rozozid as a user would and check that it put everything back.
lines_up=$(wc -l <"$out/rozozid.log")
kill -INT "$rz_pid"
rz_status=0
gone "$rz_pid" 20 || die "rozozid did not stop within 20 s of SIGINT"
wait "$rz_pid" || rz_status=$?
rz_pid=""
incli ip route >"$work/routes.after"
incli cat /etc/resolv.conf >"$work/resolv.after"
restored=()
diff -u "$work/routes.before" "$work/routes.after" >&2 || restored+=("routes differ from before")
diff -u "$work/resolv.before" "$work/resolv.after" >&2 || restored+=("resolv.conf differs from before")
incli test -e /etc/resolv.conf.zodoriz.bak && restored+=("the resolv.conf backup is left")
incli ip link show zodoriz0 >/dev/null 2>&1 && restored+=("zodoriz0 is left")

{
  printf 'warm-up: the first cycle, %s s; run: %s s\n' "$warm_end" "$(elapsed)"
  printf '%s\n' "$summary"
  printf '%s\n' "$traffic_line"
  printf 'rozozid: up and carrying packets at the end; after SIGINT exit status %d; ' "$rz_status"
  if ((${#restored[@]} == 0)); then
    printf 'routes and resolv.conf as before\n'
  else
    printf '%s\n' "$(IFS=';' && echo "${restored[*]}")"
  fi
} | tee "$out/summary.txt"
if ((rz_status != 0)); then
  tail -n +"$((lines_up + 1))" "$out/rozozid.log" >&2
fi
[[ -n $out && $out != "$work/out" ]] && printf '(samples, traffic, logs and summary kept in %s)\n' "$out"
[[ $checks == ok && $rz_status -eq 0 && ${#restored[@]} -eq 0 ]] || die "the soak failed"
