#!/usr/bin/env bash
# The one version: VERSION, the top entry of debian/changelog and what each
# given program prints for --version ("NAME VERSION...") must agree.
#
#   packaging/check-version.sh VERSION_FILE CHANGELOG [PROGRAM...]
set -euo pipefail
version=$(head -n 1 "$1")
changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$2")
status=0
if [[ "$changelog" != "$version" ]]; then
  echo "check-version: debian/changelog says $changelog, VERSION says $version" >&2
  status=1
fi
shift 2
for program in "$@"; do
  said=$("$program" --version | head -n 1)
  if [[ "$said" != "$(basename "$program") $version"* ]]; then
    echo "check-version: $program --version says '$said', not $version" >&2
    status=1
  fi
done
exit $status
