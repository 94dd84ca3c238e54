#!/usr/bin/env bash
# demo.sh: installs what is missing, builds rozozid and shows its help.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
"$root/build/cli/cmd/rozozid/rozozid" --version
"$root/build/cli/cmd/rozozid/rozozid" --help || true
