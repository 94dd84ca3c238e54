#!/usr/bin/env bash
# The namespace pair of netns::Pair for scripts (the demo), needs root:
#
#   netns.sh up NAME [X]   create NAME-cli and NAME-srv joined by a veth link,
#                          veth-cli 198.18.X.1/24 <-> veth-srv 198.18.X.2/24
#                          (X from 0 to 255, default 0), lo and the link up
#   netns.sh down NAME     delete both namespaces and /etc/netns/NAME-cli|-srv
#
# Run programs inside with `ip netns exec NAME-cli ...`. A failed `up` removes
# what it made. NAME must not start with "rzt-": that prefix belongs to the
# test processes, whose stale namespaces are removed by PID.
set -euo pipefail

usage() {
  echo "usage: $0 up NAME [X] | down NAME" >&2
  exit 2
}

down() {
  local name=$1
  ip netns del "$name-cli" 2>/dev/null || true
  ip netns del "$name-srv" 2>/dev/null || true
  rm -rf "/etc/netns/$name-cli" "/etc/netns/$name-srv"
}

up() {
  local name=$1 x=${2:-0}
  if [[ ! $x =~ ^[0-9]+$ ]] || ((x > 255)); then
    echo "$0: X must be a number from 0 to 255" >&2
    exit 2
  fi
  local cli=$name-cli srv=$name-srv
  # A name already taken is not ours to remove: undo only what this run made.
  ip netns add "$cli"
  trap 'ip netns del "$cli"; rm -rf "/etc/netns/$cli"' ERR
  ip netns add "$srv"
  trap 'down "$name"' ERR
  # Made inside the client namespace with the peer placed straight into the
  # server's: the link never exists in the host's namespace.
  ip -n "$cli" link add veth-cli type veth peer name veth-srv netns "$srv"
  ip -n "$cli" addr add "198.18.$x.1/24" dev veth-cli
  ip -n "$srv" addr add "198.18.$x.2/24" dev veth-srv
  for ns in "$cli" "$srv"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$cli" link set veth-cli up
  ip -n "$srv" link set veth-srv up
  trap - ERR
  echo "$cli 198.18.$x.1 veth-cli"
  echo "$srv 198.18.$x.2 veth-srv"
}

(($# >= 2)) || usage
case $1 in
  up) (($# <= 3)) || usage; [[ $2 != rzt-* ]] || usage; up "$2" "${3:-0}" ;;
  down) (($# == 2)) || usage; down "$2" ;;
  *) usage ;;
esac
