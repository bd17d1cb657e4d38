#!/usr/bin/env bash
# Runs whole-system tests in two phases (./test.sh and scripts/sanitized-tests.sh):
# first every test not marked timing_bound, side by side on
# scripts/test-workers.sh pytest-xdist workers; then the timing_bound ones
# (they bound how long the agent, the service or a tool takes to answer),
# one after the other in pytest's own process, with no other test beside
# them. Both phases run even when the first fails; the status is the first
# failing one's.
#
#   scripts/system-tests.sh [PYTEST_ARGS...]    (e.g. --deselect FILE, -p PLUGIN, paths)
#
# IMGCHK_TEST_PHASES names the phases to run (default "side-by-side alone").
# A --basetemp=DIR argument is split into DIR/1 (side by side) and DIR/2
# (alone), as pytest empties its base folder at the start of each run; the
# names are short because a test's sockets live beneath it (a socket path
# has at most 107 bytes).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
workers=$("$here/scripts/test-workers.sh")

args=()
basetemp=""
for arg in "$@"; do
  case $arg in
    --basetemp=*) basetemp=${arg#--basetemp=} ;;
    *) args+=("$arg") ;;
  esac
done
[[ -z "$basetemp" ]] || mkdir -p "$basetemp"
phase_temp() { [[ -z "$basetemp" ]] || echo "--basetemp=$basetemp/$1"; }

# pytest's status 5 is "no test selected": a phase may have none.
run_phase() {
  local status=0
  "$python" -m pytest -q -p no:cacheprovider "$@" || status=$?
  ((status == 5)) && status=0
  return "$status"
}

phases=${IMGCHK_TEST_PHASES:-side-by-side alone}
status=0
report=""
for phase in $phases; do
  started=$SECONDS
  phase_status=0
  case $phase in
    side-by-side)
      echo "-- side by side on $workers workers: the tests not marked timing_bound"
      run_phase $(phase_temp 1) -n "$workers" -m "not timing_bound" "${args[@]}" || phase_status=$? ;;
    alone)
      echo "-- one after the other: the timing_bound tests"
      run_phase $(phase_temp 2) -m timing_bound "${args[@]}" || phase_status=$? ;;
    *) echo "system-tests: unknown phase $phase in IMGCHK_TEST_PHASES" >&2; exit 2 ;;
  esac
  ((status)) || status=$phase_status
  report+="$phase $((SECONDS - started)) s, "
done
echo "-- whole-system phases: ${report%, }"
exit "$status"
