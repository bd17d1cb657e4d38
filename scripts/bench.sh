#!/usr/bin/env bash
# Builds what the benchmarks need in a Release build and runs them all,
# printing each ratio with its goal (BENCHMARKS.md describes them).
#
#   scripts/bench.sh [--quick] [--json FILE] [--only LIST] [--cpus LIST] [--one-cpu N] [--jobs N] [BUILD_DIR]
#
# BUILD_DIR defaults to build-bench in the repository. --quick runs every
# benchmark with tiny counts (a smoke run for CI, about 30 s after the build;
# its numbers mean nothing). --only takes a comma-separated subset of
# channel,walk,throughput,reads,check. --cpus runs every benchmark process on
# those processors (taskset's list, e.g. 10-13; default: all), --one-cpu names
# the processor of the one-processor placement (default: the idlest of them),
# --jobs the build's parallel jobs (default: every processor). Not part of ./test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build=""
jobs=$(nproc)
args=()
while (($#)); do
  case "$1" in
    --quick) args+=(--quick); shift ;;
    --json|--only|--cpus|--one-cpu)
      (($# >= 2)) || { echo "bench: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    --jobs)
      (($# >= 2)) || { echo "bench: $1 needs a value" >&2; exit 2; }
      jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench: unknown option $1" >&2; exit 2 ;;
    *) [[ -z "$build" ]] || { echo "bench: one build folder only" >&2; exit 2; }; build=$1; shift ;;
  esac
done
build=${build:-$here/build-bench}

for tool in cmake snmpbulkwalk valgrind /usr/sbin/snmpd /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target \
  imagecheckd imagecheckmib imagecheck_channel_bench imgchk_walk_floor imagecheck_read_driver imagecheck_check_bench \
  imagecheck_seqpacket_floor imagecheck_get_load

exec /usr/bin/python3 "$here/bench/bench.py" --build "$build" "${args[@]}"
