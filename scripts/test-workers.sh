#!/usr/bin/env bash
# Prints how many pytest-xdist workers run the whole-system tests side by side
# (./test.sh and scripts/sanitized-tests.sh): IMGCHK_TEST_WORKERS when set,
# else twice the processors, at most 8. More workers than processors: most of
# a whole-system test's time is spent waiting for snmpd, imagecheckd and
# their timeouts, not computing.
set -euo pipefail
if [[ -n "${IMGCHK_TEST_WORKERS:-}" ]]; then
  echo "$IMGCHK_TEST_WORKERS"
else
  cpus=$(nproc)
  echo $(( 2 * cpus < 8 ? 2 * cpus : 8 ))
fi
