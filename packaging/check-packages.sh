#!/usr/bin/env bash
# Checks the built Debian packages in PACKAGES_DIR (default build/packages):
# every library and tool the package build's configure found comes from a
# package that Build-Depends names (packaging/build_depends.py), lintian
# reports no error, and the offline security analysis of the packaged
# imagecheckd.service gives an exposure of at most 1.5.
# (systemd-analyze verify needs the unit's programs installed: the
# installed-system test, tests/system/test_installed_system.py, runs it.)
#
#   packaging/check-packages.sh [PACKAGES_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
packages=${1:-$here/build/packages}
max_exposure=1.5

echo "== Build-Depends name everything the package build found"
"$here/packaging/build_depends.py" check "$packages/CMakeCache.txt"

echo "== lintian"
lintian --allow-root --fail-on error "$packages"/*.changes

work=$(mktemp -d /tmp/imagecheck-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$packages"/imagecheck-agent_*.deb "$work"
unit=$work/lib/systemd/system/imagecheckd.service
echo "== systemd-analyze security --offline=true imagecheckd.service"
systemd-analyze security --offline=true --no-pager "$unit" >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for imagecheckd.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
if [[ -z "$exposure" ]]; then
  cat "$work/security.txt" >&2
  echo "check-packages: no exposure figure" >&2
  exit 1
fi
grep '✗' "$work/security.txt" || true
echo "exposure $exposure (at most $max_exposure)"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' || {
  echo "check-packages: imagecheckd.service exposure $exposure is above $max_exposure" >&2
  exit 1
}
