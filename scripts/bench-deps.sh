#!/usr/bin/env bash
# Installs the Debian packages that bench/tunnel-bench.sh needs beyond
# scripts/deps.sh: the peers it measures rozozid against (wireguard-go with
# wg, OpenVPN 2.6), the measuring tools, and a C compiler with the OpenSSL
# headers for the calibration probe. Kept apart from deps.sh so that builds
# and tests do not pull in the peers. Idempotent, like deps.sh.
set -euo pipefail

packages=(
  wireguard-go wireguard-tools openvpn
  iperf3 iputils-ping iproute2 openssl python3 procps util-linux coreutils
  gcc libc6-dev libssl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "bench-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "bench-deps: installing ${missing[*]}" >&2
# Noninteractive: iperf3's package would otherwise ask whether to run a
# system-wide daemon; the benchmark starts its own server in a namespace.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
