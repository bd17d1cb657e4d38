#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each target for
# SECONDS_PER_TARGET seconds (default 20) from its committed seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   scripts/fuzz.sh --build-only    (the build alone, e.g. ahead of the runs)
#
# Without TARGETs every target runs (names: fuzz/README.md). Targets run side
# by side, FUZZ_JOBS at a time (default: half the CPUs). Each run is bounded:
# -max_total_time, -rss_limit_mb/-malloc_limit_mb (FUZZ_RSS_MB, default
# 2048), -max_len per target, -timeout=10 per input, and an outer timeout.
# Inputs the fuzzer finds new go to a scratch corpus (FUZZ_SCRATCH, default
# build-fuzz/fuzz-scratch/corpus/<target>), never into fuzz/corpus/; crash
# inputs go to fuzz-scratch/artifacts/<target>/, logs to fuzz-scratch/logs/.
# The scratch corpus is reused by the next run, so longer runs build on it.
#
# Exit status: 0 when no target found anything; 1 otherwise (each finding is
# listed with its input and the command that replays it); 2 for bad usage.
# A longer run, e.g. before a release: scripts/fuzz.sh 600
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
shift || true

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
scratch=${FUZZ_SCRATCH:-$build/fuzz-scratch}
rss_mb=${FUZZ_RSS_MB:-2048}
cpus=$(nproc)
jobs=${FUZZ_JOBS:-$(( cpus > 1 ? cpus / 2 : 1 ))}

echo "== fuzz: building in $build"
mkdir -p "$build"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIMGCHK_FUZZ=ON -DIMGCHK_SANITIZE=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzz_targets -j"$cpus" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 60 "$build/fuzz-build.log" >&2; exit 1; }
$build_only && exit 0

mapfile -t all_targets <"$build/fuzz/fuzz_targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${all_targets[@]}" | grep -qx -- "$t"; then
    echo "fuzz: unknown target $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

max_len_of() {
  case $1 in
    image_manifest|catalog|check_image) echo 65536 ;;
    op_read|results_read|row_writes|request_handler) echo 16384 ;;
    channel_server|channel_region) echo 1024 ;;
    *) echo 8192 ;;
  esac
}
dict_of() {
  case $1 in
    image_manifest|catalog|check_image) echo "$root/fuzz/dict/json.dict" ;;
    uri_path) echo "$root/fuzz/dict/uri.dict" ;;
    platform_settings|daemon_config) echo "$root/fuzz/dict/settings.dict" ;;
  esac
}

# Readable stack traces when an llvm-symbolizer is installed (Debian package llvm).
for symbolizer in /usr/bin/llvm-symbolizer /usr/lib/llvm-14/bin/llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local t=$1
  local corpus=$scratch/corpus/$t artifacts=$scratch/artifacts/$t log=$scratch/logs/$t.log
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*  # what is listed afterwards comes from this run
  local args=(-max_total_time="$seconds" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb"
              -max_len="$(max_len_of "$t")" -timeout=10 -close_fd_mask=1 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  local dict
  dict=$(dict_of "$t")
  [ -z "$dict" ] || args+=(-dict="$dict")
  local seeds=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  # The outer bound: start-up, the run, and the final merge of stats.
  local status=0
  timeout --kill-after=30 $(( seconds + 120 )) \
    "$build/fuzz/fuzz_$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  echo "$status" >"$scratch/logs/$t.status"
}

mkdir -p "$scratch/logs"
echo "== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  rm -f "$scratch/logs/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  status=$(cat "$scratch/logs/$t.status" 2>/dev/null || echo "no status")
  log=$scratch/logs/$t.log
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  if [ "$status" = 0 ]; then
    echo "fuzz: $t: ok ($execs runs)"
    continue
  fi
  failed=1
  echo "fuzz: $t: FOUND SOMETHING (exit $status; log $log)"
  grep -E 'ERROR: |property broken|SUMMARY: |runtime error' "$log" | head -n 5 | sed 's/^/    /'
  for input in "$scratch/artifacts/$t"/*; do
    [ -e "$input" ] || continue
    echo "    input: $input"
    echo "    replay: $build/fuzz/fuzz_$t $input"
  done
  echo "    keep it: copy the input to fuzz/regressions/$t/ (the replay test runs it from then on)"
done
exit $failed
