#!/usr/bin/env bash
# fuzz.sh [--time SECONDS] [--werror] [--build-only] [target...]: builds the
# libFuzzer targets of fuzz/ with clang-14 and runs them (with --build-only,
# only builds them), every target when none is named.
#
# Each target first runs every input of fuzz/regressions/<target>/ and
# fuzz/corpus/<target>/ once, then fuzzes for SECONDS (default 600; 0 runs
# the inputs only). New inputs go to <build>/corpus/<target>/ and crash
# inputs to <build>/findings/<target>/, never into the checked-in seeds.
# Exits non-zero when a target fails; keep a crash input as a regression
# case by copying it into fuzz/regressions/<target>/.
#
# The whole tree is compiled with coverage and the sanitizers
# (-fsanitize=fuzzer-no-link,address,undefined) in its own build directory,
# $ROZOZID_FUZZ_BUILD or build-fuzz.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ROZOZID_FUZZ_BUILD:-$root/build-fuzz}"
seconds=600
werror=OFF
build_only=no
targets=()
while (($#)); do
  case "$1" in
    --time)
      seconds="${2:?--time needs a number of seconds}"
      shift 2
      ;;
    --time=*)
      seconds="${1#--time=}"
      shift
      ;;
    --werror)
      werror=ON
      shift
      ;;
    --build-only)
      build_only=yes
      shift
      ;;
    -h | --help)
      sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "fuzz: unknown option $1" >&2
      exit 2
      ;;
    *)
      targets+=("$1")
      shift
      ;;
  esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: --time takes whole seconds, not $seconds" >&2
  exit 2
fi

all=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" _fuzz.cpp)"
  all+=("$name")
done
if ((${#targets[@]} == 0)); then
  targets=("${all[@]}")
fi
for t in "${targets[@]}"; do
  if [[ ! -f "$root/fuzz/${t}_fuzz.cpp" ]]; then
    echo "fuzz: no target $t (have: ${all[*]})" >&2
    exit 2
  fi
done

bash "$root/scripts/deps.sh"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DROZOZID_FUZZ=ON -DROZOZID_TESTS=OFF -DROZOZID_BENCH=OFF -DROZOZID_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"
if [[ $build_only == yes ]]; then
  exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzzer"
  seeds=()
  for d in "$root/fuzz/regressions/$t" "$root/fuzz/corpus/$t"; do
    if [[ -d "$d" ]]; then
      seeds+=("$d")
    fi
  done
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  common=(-artifact_prefix="$findings/" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1)

  # Every kept input once: libFuzzer runs the initial corpus before it
  # counts runs, so -runs=0 runs exactly these.
  if ! "$bin" "${common[@]}" -runs=0 "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: $t FAILED on a kept input; log $log, input in $findings/" >&2
    grep -E "ERROR|fuzz check failed|SUMMARY|Running:|runtime error" "$log" | head -20 >&2 || true
    failed+=("$t")
    continue
  fi
  if ((seconds == 0)); then
    echo "fuzz: $t: kept inputs pass" >&2
    continue
  fi
  if ! "$bin" "${common[@]}" -max_total_time="$seconds" "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: $t FAILED; log $log" >&2
    grep -E "ERROR|fuzz check failed|SUMMARY|runtime error|Test unit written" "$log" | head -20 >&2 || true
    failed+=("$t")
    continue
  fi
  runs="$(grep -oE 'Done [0-9]+ runs' "$log" | tail -1 | grep -oE '[0-9]+' || echo '?')"
  echo "fuzz: $t: $runs runs in ${seconds}s, corpus of $(find "$work" -type f | wc -l) inputs, no finding" >&2
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
