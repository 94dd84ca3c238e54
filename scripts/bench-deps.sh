#!/usr/bin/env bash
# Installs the Debian packages that bench/tunnel-bench.sh needs beyond
# scripts/deps.sh: the peers it measures rozozid against (wireguard-go with
# wg, OpenVPN 2.6), the measuring tools, and a C compiler with the OpenSSL
# headers for the calibration probe. Kept apart from deps.sh's own list so
# that builds and tests do not pull in the peers. Idempotent, like deps.sh.
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/deps.sh" \
  wireguard-go wireguard-tools openvpn \
  iperf3 iputils-ping iproute2 openssl python3 procps util-linux coreutils \
  gcc libc6-dev libssl-dev
