#!/usr/bin/env bash
# The builds that the later stages of ./test.sh need, made while the earlier
# stages run, one after the other, in the order they are needed: the
# sanitized build, the Debian packages (built and checked), the fuzz build.
# ./test.sh starts this at the idle
# scheduling class (SCHED_IDLE): the builds run on the processor time that
# the stages in front of them leave (the whole-system tests wait on their
# processes much of the time) and give way at once when those stages'
# processes want a processor; what they still cost those stages is shared
# caches and memory bandwidth. Each step writes DIR/NAME.log and, once it
# has ended, DIR/NAME.status ("EXIT_STATUS SECONDS"); a stage that needs a
# step waits for its status. A failed step does not stop the later ones.
#
#   scripts/ahead-builds.sh DIR BUILD_DIR SANITIZED_BUILD_DIR
#
# The packages go to BUILD_DIR/packages. The Debian packages the builds need
# must be installed first (scripts/setup.sh --packages-only).
#
# SIGTERM ends the step that runs (its whole process group) and the chain.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 build=$2 sanitized_build=$3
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
