#!/usr/bin/env bash
# Prints how many pytest-xdist workers run the whole-system tests side by side
# (./test.sh and scripts/sanitized-tests.sh): IMGCHK_TEST_WORKERS when set,
# else 0, one test after the other in pytest's own process. Several of the
# tests bound how long the agent takes to answer (a stopped service, stalls,
# deadlines), and beside other tests on a 2-processor machine, the
# sanitized agent above all, those bounds were seen missed; side by side is
# for a machine with processors to spare (e.g. IMGCHK_TEST_WORKERS=8).
set -euo pipefail
echo "${IMGCHK_TEST_WORKERS:-0}"
