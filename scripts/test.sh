#!/usr/bin/env bash
# test.sh: builds from scratch and runs every test, first in a plain build,
# then built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrent parts (connection, session registry, packet pump) under
# ThreadSanitizer, and last the libFuzzer targets built with clang: every
# kept input once, then a few seconds of fuzzing each. Tests labelled "netns"
# need root: they create network and mount namespaces of their own and never
# touch this machine's network or /etc.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ROZOZID_TEST_BUILD:-$root/build-test}"
rm -rf "$out"
jobs="$(nproc)"

run_ctest() {
  local dir="$1"
  shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
}

echo "== plain build" >&2
bash "$root/scripts/build.sh" "$out/plain" -DROZOZID_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG"
run_ctest "$out/plain"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer" >&2
bash "$root/scripts/build.sh" "$out/asan" -DROZOZID_WERROR=ON -DROZOZID_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DROZOZID_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$out/asan"

echo "== ThreadSanitizer (tests labelled tsan)" >&2
# Only the binaries labelled tsan are built here (the list comes from CMake).
cmake -S "$root" -B "$out/tsan" -G Ninja -DROZOZID_WERROR=ON -DROZOZID_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DROZOZID_SANITIZE=thread >/dev/null
mapfile -t tsan_targets < <(grep . "$out/tsan/tsan-targets.txt")
cmake --build "$out/tsan" -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 run_ctest "$out/tsan" -L tsan

echo "== libFuzzer targets (clang): kept inputs once, then 5 s of fuzzing each" >&2
ROZOZID_FUZZ_BUILD="$out/fuzz" bash "$root/bench/fuzz.sh" --werror --time 5
