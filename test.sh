#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the unit tests
# (ctest) and the whole-system tests (pytest, real snmpd and imagecheckd).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
build=$here/build
build_i386=$here/build-i386

# How long each stage took, printed at the end.
stage_start=$SECONDS
timings=""
stage_done() { timings+="  $1: $((SECONDS - stage_start)) s"$'\n'; stage_start=$SECONDS; }

scripts/setup.sh "$build"
stage_done "set-up and build"

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
stage_done "unit tests"

echo "== device build (32-bit x86): the module and the platform libraries, and their unit tests"
scripts/setup-i386.sh "$build_i386"
ctest --test-dir "$build_i386" --output-on-failure -j"$(nproc)" --timeout 300
stage_done "device build and its unit tests"

# The sanitized build, the packages and the fuzz build are made from here on
# in the background, at the idle scheduling class: they use what processor
# time the stages below leave (scripts/ahead-builds.sh), and each stage that
# needs one of them waits for it (await). They start after the unit tests of
# both builds, whose channel tests bound reply times on the processors.
ahead=$build/ahead
rm -rf "$ahead"
chrt --idle 0 scripts/ahead-builds.sh "$ahead" "$build" "$here/build-asan" </dev/null &
ahead_pid=$!
fuzz_pid=""  # the short fuzz run's process group, once it runs (below)
# What runs in the background ends with the script. errexit holds inside a
# trap too: each kill of what may have ended already has its || true.
end_background() {
  kill "$ahead_pid" 2>/dev/null || true
  [[ -z "$fuzz_pid" ]] || kill -- "-$fuzz_pid" 2>/dev/null || true
}
trap end_background EXIT
ahead_times=""
await() {
  local name=$1
  while [[ ! -f "$ahead/$name.status" ]] && kill -0 "$ahead_pid" 2>/dev/null; do sleep 1; done
  local status seconds
  read -r status seconds <"$ahead/$name.status" 2>/dev/null || { status="none"; seconds=0; }
  cat "$ahead/$name.log" 2>/dev/null || true
  if [[ "$status" != 0 ]]; then
    echo "the background step $name failed (status $status; log $ahead/$name.log)" >&2
    exit 1
  fi
  ahead_times+="$name $seconds s, "
}

echo "== whole-system tests, against the host's agent and the device's 32-bit agent"
# The tests not marked timing_bound side by side on scripts/test-workers.sh
# workers (every test has its own temporary folder, sockets and loopback
# ports), then the timing_bound ones alone (scripts/system-tests.sh).
installed_system=tests/system/test_installed_system.py
export IMGCHK_BUILD_DIR="$build" IMGCHK_I386_BUILD_DIR="$build_i386"
scripts/system-tests.sh --deselect "$installed_system" tests/system
unset IMGCHK_BUILD_DIR IMGCHK_I386_BUILD_DIR
stage_done "whole-system tests"

echo "== sanitized tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
await sanitized-build
scripts/sanitized-tests.sh "$here/build-asan"
stage_done "sanitized tests"

# Each fuzz target runs for a fixed 10 s whatever processor time it gets,
# so the short run goes on in the background at the idle class beside the
# two stages after it, which wait on their processes much of the time and
# bound nothing tighter than "answers at all"; the fuzzing stage then waits
# for it. The seed corpora and earlier findings are replayed by ctest in
# both builds above (fuzz_replay_*).
await fuzz-build
echo "== fuzzing, in the background: a short run of every target, as many at a time as there are processors"
fuzz_log=$build/fuzz-run.log
# In a process group of its own (setsid), so that an early exit ends the
# fuzzers too.
FUZZ_JOBS=$(nproc) setsid chrt --idle 0 scripts/fuzz.sh 10 >"$fuzz_log" 2>&1 </dev/null &
fuzz_pid=$!

echo "== Debian packages (built and checked in the background: the product alone, 2 jobs; lintian; the unit's security exposure), and the installed system"
await packages
# The installed-system test installs the packages machine-wide: no other
# whole-system test runs beside it.
IMGCHK_BUILD_DIR="$build" IMGCHK_I386_BUILD_DIR="$build_i386" IMGCHK_PACKAGES_DIR="$build/packages" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$installed_system"
stage_done "Debian packages and the installed system"

echo "== the demo: ./run.sh, then ./run.sh stop leaves no process behind"
IMGCHK_RUN_PORT=${IMGCHK_RUN_PORT:-16262} ./run.sh >"$build/run-demo.log" 2>&1 || { cat "$build/run-demo.log"; exit 1; }
grep -q "exit status 1" "$build/run-demo.log" || { cat "$build/run-demo.log"; echo "the demo printed no findings" >&2; exit 1; }
echo "the demo's internet sockets (all must be on loopback):"
/usr/bin/python3 tests/system/sockets.py "$(cat .run/snmpd.pid)" "$(cat .run/imagecheckd.pid)" || { ./run.sh stop; exit 1; }
./run.sh stop
if pgrep -f "$here/.run/" >/dev/null || pgrep -f "$build/imagecheckd/imagecheckd --config $here/.run" >/dev/null; then
  pgrep -af "$here/.run/"
  echo "./run.sh stop left processes behind" >&2
  exit 1
fi
echo "demo ran and stopped cleanly"
stage_done "demo"

echo "== fuzzing: the rest of the short run"
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
cat "$fuzz_log"
((fuzz_status == 0)) || { echo "the fuzz run failed (status $fuzz_status)" >&2; exit 1; }
stage_done "fuzzing (the rest)"
echo "== all stages passed in $SECONDS s:"
printf '%s' "$timings"
echo "  (made in the background meanwhile: ${ahead_times%, })"
