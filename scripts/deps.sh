#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need,
# plus any package named on the command line (scripts/bench-deps.sh adds the
# benchmark's peers that way). Idempotent: apt-get update runs only when
# something is missing, and nothing is installed twice.
set -euo pipefail

packages=(
  build-essential g++ clang-14 libclang-rt-14-dev cmake ninja-build pkg-config ccache
  libssl-dev libcurl4-openssl-dev libzstd-dev zstd nlohmann-json3-dev libfmt-dev
  libseccomp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  iproute2 iperf3 iputils-ping procps util-linux openssl ca-certificates curl
  python3 psmisc man-db bash-completion
  "$@"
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
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
