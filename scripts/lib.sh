# stop.sh: sourced by the scripts that run rozozid and its helpers between
# network namespaces (demo.sh, bench/soak.sh), to stop them on the way out.

# gone PID SECS: waits up to SECS for PID to end. tail prints nothing, but
# ends at once when its output is a pipe that nobody reads any more
# (demo.sh | head), and would then wait for nothing; its output goes
# nowhere instead.
gone() { timeout "$2" tail --pid="$1" -f /dev/null >/dev/null 2>&1; }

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
