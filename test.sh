#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the unit tests
# (ctest) and the whole-system tests (pytest, real snmpd and imagecheckd).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
build=$here/build

scripts/setup.sh "$build"

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300

echo "== whole-system tests"
IMGCHK_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system
