#!/usr/bin/env bash
# What the later stages of ./test.sh need, made while the earlier stages run,
# one step after the other, in the order they are needed: the sanitized
# build, the Debian packages (built and checked), the fuzz build, and the
# short fuzz run. ./test.sh starts this at the idle scheduling class
# (SCHED_IDLE): the steps run on the processor time that the stages in front
# of them leave (the whole-system tests wait on their processes much of the
# time) and give way at once when those stages' processes want a processor;
# what they still cost those stages is shared caches and memory bandwidth.
# The fuzz run waits for the sanitized run's timing_bound phase, whose tests
# leave the processors mostly idle: scripts/system-tests.sh marks the start
# of each phase in DIR/phases when IMGCHK_PHASE_MARKS names that folder.
# Each step writes DIR/NAME.log and, once it has ended, DIR/NAME.status
# ("EXIT_STATUS SECONDS"); a stage that needs a step waits for its status. A
# failed step does not stop the later ones.
#
#   scripts/background-steps.sh DIR BUILD_DIR SANITIZED_BUILD_DIR FUZZ_SECONDS
#
# The packages go to BUILD_DIR/packages; the fuzz run gives each target
# FUZZ_SECONDS, as many at a time as there are processors. The Debian
# packages the builds need must be installed first (scripts/setup.sh
# --packages-only).
#
# SIGTERM ends the step that runs (its whole process group) and the chain.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 build=$2 sanitized_build=$3 fuzz_seconds=$4
mkdir -p "$dir"

# Each step in a process group of its own, so that SIGTERM reaches its make
# and compilers too.
set -m
child=""
trap '[[ -z "$child" ]] || kill -TERM -- "-$child" 2>/dev/null; exit 143' TERM INT

step() {
  local name=$1 started=$SECONDS status=0
  shift
  "$@" >"$dir/$name.log" 2>&1 </dev/null &
  child=$!
  wait "$child" || status=$?
  child=""
  echo "$status $((SECONDS - started))" >"$dir/$name.status"
}

step sanitized-build "$here/scripts/sanitized-tests.sh" --build-only "$sanitized_build"
step packages bash -c '"$1/packaging/build-packages.sh" "$2" && "$1/packaging/check-packages.sh" "$2"' _ \
  "$here" "$build/packages"
step fuzz-build "$here/scripts/fuzz.sh" --build-only

# Until the sanitized run's timing_bound phase starts (or the whole-system
# tests end without one), for as long as the script that started this runs.
phases=$dir/phases
while [[ ! -e "$phases/alone" && ! -e "$phases/done" ]]; do
  [[ -e /proc/$PPID ]] || exit 0
  sleep 1
done
step fuzz-run env FUZZ_JOBS="$(nproc)" "$here/scripts/fuzz.sh" "$fuzz_seconds"
