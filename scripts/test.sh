#!/usr/bin/env bash
# test.sh: builds from scratch and runs every test, first in a plain build,
# then built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrent parts (connection, session registry, packet pump) under
# ThreadSanitizer, and last the libFuzzer targets built with clang: every
# kept input once, then a few seconds of fuzzing each. Tests labelled "netns"
# need root: they create network and mount namespaces of their own and never
# touch this machine's network or /etc.
#
# To save time without checking less: each configuration builds only what
# its stage runs (the benchmarks are compiled, warning-free, in the plain
# build alone; ThreadSanitizer builds the tsan-labelled tests; the fuzz
# build its fuzzers), the next stage's build runs while the tests of the
# one before wait on their namespaces and servers, and ccache, when it is
# installed, keeps compiled objects from one run (or clone) to the next.
# Each stage prints how long it took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${ROZOZID_TEST_BUILD:-$root/build-test}"
rm -rf "$out"
mkdir -p "$out"
jobs="$(nproc)"
bash "$root/scripts/deps.sh"

# CMake takes these as the default launchers of every configuration below.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the tree are hashed relative to it, and the build
  # directory is not hashed into objects with debug information (the
  # sanitizer and fuzz builds), so another clone hits too; its debug
  # information may then name the first clone's directory.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
fi

started=$SECONDS
stage_start=$SECONDS
stage() {
  printf '== %s\n' "$*" >&2
  stage_start=$SECONDS
}
stage_done() {
  local s=$((SECONDS - stage_start)) t=$((SECONDS - started))
  printf '== %s: %dm%02ds (total %dm%02ds)\n' "$1" $((s / 60)) $((s % 60)) $((t / 60)) $((t % 60)) >&2
}

run_ctest() {
  local dir="$1"
  shift
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@")
}

# in_background NAME COMMAND...: runs a build beside the tests, its output
# in $out/NAME.log, in a process group of its own; finish NAME waits for it
# and shows the log's end if it failed. A build not yet waited for when the
# script ends (a test failed, Ctrl+C) is stopped with its whole group.
declare -A bg_pid
in_background() {
  local name=$1
  shift
  set -m
  "$@" >"$out/$name.log" 2>&1 &
  bg_pid[$name]=$!
  set +m
}
finish() {
  local start=$SECONDS pid=${bg_pid[$1]} status=0
  wait "$pid" || status=$?
  unset "bg_pid[$1]"
  if ((status != 0)); then
    tail -n 40 "$out/$1.log" >&2
    echo "== $1 failed (whole log: $out/$1.log)" >&2
    exit 1
  fi
  printf '== %s built (waited %ds for it)\n' "$1" $((SECONDS - start)) >&2
}
stop_background() {
  local pid
  for pid in "${bg_pid[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sanitizer_options=(-DROZOZID_WERROR=ON -DROZOZID_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1")

stage "plain build"
bash "$root/scripts/build.sh" "$out/plain" -DROZOZID_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG"
stage_done "plain build"

# The ASan build goes on while the plain tests run.
in_background asan-build bash "$root/scripts/build.sh" "$out/asan" "${sanitizer_options[@]}" \
  -DROZOZID_SANITIZE=address,undefined
stage "plain tests"
run_ctest "$out/plain"
stage_done "plain tests"

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
finish asan-build
# Only the binaries labelled tsan are built for ThreadSanitizer (the list
# comes from CMake), and the fuzzers alone in theirs: both while the ASan
# tests run.
build_tsan() {
  cmake -S "$root" -B "$out/tsan" -G Ninja "${sanitizer_options[@]}" \
    -DROZOZID_SANITIZE=thread >/dev/null
  local targets
  mapfile -t targets < <(grep . "$out/tsan/tsan-targets.txt")
  cmake --build "$out/tsan" -j "$jobs" --target "${targets[@]}"
  ROZOZID_FUZZ_BUILD="$out/fuzz" bash "$root/bench/fuzz.sh" --werror --build-only
}
in_background tsan-fuzz-build build_tsan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$out/asan"
stage_done "AddressSanitizer + UndefinedBehaviorSanitizer"

stage "ThreadSanitizer (tests labelled tsan)"
finish tsan-fuzz-build
TSAN_OPTIONS=halt_on_error=1 run_ctest "$out/tsan" -L tsan
stage_done "ThreadSanitizer"

stage "libFuzzer targets (clang): kept inputs once, then 5 s of fuzzing each"
ROZOZID_FUZZ_BUILD="$out/fuzz" bash "$root/bench/fuzz.sh" --werror --time 5
stage_done "libFuzzer targets"
