# shellcheck shell=bash
# lib.sh: sourced by the scripts that run rozozid and its helpers between
# network namespaces (demo.sh, bench/soak.sh): a private /etc for the client,
# waiting for a process to be ready, and stopping them all on the way out.
# The sourcing script defines die MESSAGE, which reports and exits.

# gone PID SECS: waits up to SECS for PID to end. tail prints nothing, but
# ends at once when its output is a pipe that nobody reads any more
# (demo.sh | head), and would then wait for nothing; its output goes
# nowhere instead.
gone() { timeout "$2" tail --pid="$1" -f /dev/null >/dev/null 2>&1; }

# wait_for WHAT PID LOG COMMAND...: runs COMMAND every 0.1 s until it
# succeeds. When PID ends first, or after 30 s, it shows the last lines of
# LOG (a file; none when empty) and dies.
wait_for() {
  local what=$1 pid=$2 log=$3 i
  shift 3
  for ((i = 0; i < 300; i++)); do
    "$@" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      [[ -z $log ]] || tail -n 20 "$log" | sed 's/^/   /' >&2
      die "$what ended before it was ready"
    fi
    sleep 0.1
  done
  [[ -z $log ]] || tail -n 20 "$log" | sed 's/^/   /' >&2
  die "$what was not ready after 30 s"
}

# private_etc NETNS DIR OVERLAY RESOLV: gives the network namespace NETNS a
# private /etc and sets etc_holder to the PID of the process that keeps it.
# OVERLAY is the tests' rzt-etc-overlay (testing/netns): in a mount namespace
# of its own, /etc becomes an overlay whose changes land in DIR, so what runs
# there (rozozid's rewrite of /etc/resolv.conf and its backup) never reaches
# this machine's /etc. /etc/resolv.conf there holds the lines RESOLV. The
# holder sleeps until it is stopped; run every command that must see that
# /etc with `nsenter --target "$etc_holder" --net --mount --`.
private_etc() {
  local netns=$1 dir=$2 overlay=$3 resolv=$4
  mkdir -p "$dir/upper" "$dir/work"
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  ip netns exec "$netns" "$overlay" "$dir/upper" "$dir/work" sh -c '
    rm -f /etc/resolv.conf
    printf "%s\n" "$1" >/etc/resolv.conf
    echo ready >"$2"
    exec sleep infinity' private-etc "$resolv" "$dir/ready" &
  etc_holder=$!
  wait_for "the private /etc of $netns" "$etc_holder" "" test -s "$dir/ready"
}

# stop_all RZ_PID [PID...]: stops rozozid (RZ_PID; empty when it is not
# running) first, with the signal a user would send, so that it puts its
# namespace back itself, and kills it if it has not ended 15 s later; then
# sends SIGTERM to the other PIDs and kills what is left of them 10 s later.
stop_all() {
  local rz=$1 p
  shift
  if [[ -n $rz ]] && kill -0 "$rz" 2>/dev/null; then
    kill -INT "$rz"
    gone "$rz" 15
    kill -KILL "$rz" 2>/dev/null
  fi
  for p in "$@"; do
    kill -TERM "$p" 2>/dev/null
  done
  for p in "$@"; do
    gone "$p" 10 || kill -KILL "$p" 2>/dev/null
  done
  return 0
}
