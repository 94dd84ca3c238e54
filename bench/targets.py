#!/usr/bin/env python3
"""Checks a tunnel-bench run against rozozid's performance targets.

Usage: targets.py [--latency] SUMMARY_JSON

SUMMARY_JSON is the harness report's JSON form (tunnel-bench-report.py
report DIR --format json). Every target compares figures of the same run.

In the LAN mode (the default), medians:

  throughput, both directions   >= 3.5x openvpn-tcp, >= 2x openvpn-udp and
                                   wireguard-go, >= 0.9x probe-tls-x
  client CPU seconds per GB     <= 0.2x openvpn-tcp, both directions
  ping RTT through the tunnel   <= 1.2x openvpn-tcp

The memory targets are the client's own memory, read from
/proc/PID/smaps_rollup: with the tunnel idle, its private memory
(Private_Clean + Private_Dirty) at most 3 MiB and its Pss at most 6 MiB,
both flat under load. bench/soak.sh checks them; tunnel-bench.sh runs it
after this.

With --latency, a run at a bottleneck with pings under load (the harness's
--rate, --loaded-ping), against the bare link (kind none), each direction:

  loaded ping RTT, median      <= 1.5x the bare link's
  loaded ping RTT, p99         <= 3x the bare link's
  loaded pings lost            <= 1 %
  throughput                   >= 0.95x the bare link's

Prints one line per target with the figures and "met" or "MISSED"; exits 1
when a target is missed or a kind it needs has no figure, 0 otherwise.
"""

import json
import sys

US = "rozozid"
TCP = "openvpn-tcp:CHACHA20-POLY1305"
UDP = "openvpn-udp:AES-256-GCM"
WG = "wireguard-go"
PROBE = "probe-tls-x"


def median(kind, *path):
    v = kind
    for p in path:
        v = v.get(p) if isinstance(v, dict) else None
    if isinstance(v, dict):
        v = v.get("median")
    return v if isinstance(v, (int, float)) else None


def figure(kind, *path):
    v = kind
    for p in path:
        v = v.get(p) if isinstance(v, dict) else None
    return v if isinstance(v, (int, float)) else None


def latency(kinds):
    """The latency mode's targets; returns the count missed."""
    us, bare = kinds.get(US, {}), kinds.get("none", {})
    checks = []  # (what, ours, theirs or None, limit, at least?)
    for d in ("fwd", "rev"):
        for stat, want in (("median", 1.5), ("p99", 3.0)):
            checks.append((f"{d} loaded RTT {stat} vs none", figure(us, d, "loaded_rtt_ms", stat),
                           figure(bare, d, "loaded_rtt_ms", stat), want, False))
        checks.append((f"{d} loaded pings lost %", figure(us, d, "loaded_rtt_ms", "loss_pct"),
                       None, 1.0, False))
        checks.append((f"{d} Mbit/s vs none", median(us, d, "mbps"), median(bare, d, "mbps"),
                       0.95, True))
    missed = 0
    for what, ours, theirs, want, at_least in checks:
        sign = ">=" if at_least else "<="
        if ours is None or (theirs is not None and theirs <= 0):
            print(f"{what}: no figure (rozozid {ours}, none {theirs}) MISSED")
            missed += 1
            continue
        if theirs is None:
            ok = ours <= want
            print(f"{what}: {ours:.3g} (want {sign} {want}) {'met' if ok else 'MISSED'}")
        else:
            ratio = ours / theirs
            ok = ratio >= want if at_least else ratio <= want
            print(f"{what}: {ours:.3g} / {theirs:.3g} = {ratio:.2f} (want {sign} {want}) "
                  f"{'met' if ok else 'MISSED'}")
        missed += not ok
    print(f"targets: {len(checks) - missed} met, {missed} missed")
    return missed


def main():
    args = sys.argv[1:]
    mode_latency = bool(args) and args[0] == "--latency"
    if mode_latency:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__.strip())
    with open(args[0]) as f:
        kinds = {k["label"]: k for k in json.load(f)["kinds"]}
    if mode_latency:
        sys.exit(1 if latency(kinds) else 0)

    checks = []  # (what, ours, theirs, ratio wanted, at least?)
    for d in ("fwd", "rev"):
        for peer, want in ((TCP, 3.5), (UDP, 2.0), (WG, 2.0), (PROBE, 0.9)):
            checks.append((f"{d} Mbit/s vs {peer}", (d, "mbps"), peer, want, True))
        checks.append((f"{d} client CPU s/GB vs {TCP}", (d, "cli_cpu_s_per_gb"), TCP, 0.2, False))
    checks.append((f"RTT ms vs {TCP}", ("rtt_ms",), TCP, 1.2, False))

    missed = 0
    for what, path, peer, want, at_least in checks:
        ours = median(kinds.get(US, {}), *path)
        theirs = median(kinds.get(peer, {}), *path)
        if ours is None or not theirs:
            print(f"{what}: no figure (rozozid {ours}, {peer} {theirs}) MISSED")
            missed += 1
            continue
        ratio = ours / theirs
        ok = ratio >= want if at_least else ratio <= want
        sign = ">=" if at_least else "<="
        print(f"{what}: {ours:.3g} / {theirs:.3g} = {ratio:.2f} (want {sign} {want}) "
              f"{'met' if ok else 'MISSED'}")
        missed += not ok
    print(f"targets: {len(checks) - missed} met, {missed} missed")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
