#!/usr/bin/env bash
# Prints how many pytest-xdist workers run the whole-system tests that are
# not marked timing_bound side by side (scripts/system-tests.sh):
# IMGCHK_TEST_WORKERS when set, else one per processor this process may run
# on. The timing_bound tests always run one after the other, alone.
set -euo pipefail
echo "${IMGCHK_TEST_WORKERS:-$(nproc)}"
