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

echo "== Debian packages: build (the product alone, 2 jobs), lintian, the unit's security exposure"
packaging/build-packages.sh "$build/packages"
packaging/check-packages.sh "$build/packages"

echo "== whole-system tests (with the installed packages: tests/system/test_installed_system.py)"
IMGCHK_BUILD_DIR="$build" IMGCHK_PACKAGES_DIR="$build/packages" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system

echo "== sanitized tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
scripts/sanitized-tests.sh "$here/build-asan"

echo "== fuzzing: a short run of every target"
scripts/fuzz.sh 20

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
