#!/usr/bin/env bash
# Builds the Debian packages (debian/) from a copy of the source tree and puts
# the .deb files into OUT_DIR (default build/packages). The copy holds the
# tracked and the new, not ignored files, so a build folder never goes in and
# nothing is written beside the tree. The product alone is built
# (BUILD_TESTING=OFF), JOBS at a time (default 2).
#
#   packaging/build-packages.sh [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/packages}
jobs=${JOBS:-2}

for tool in dpkg-buildpackage dh fakeroot; do
  command -v "$tool" >/dev/null || { echo "build-packages: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/imagecheck-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted in the work tree but still tracked are left out.
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do if [[ -e "$f" || -L "$f" ]]; then printf '%s\0' "$f"; fi; done |
     xargs -0 cp -P --parents -t "$work/src")
else
  tar -C "$here" --exclude='./build*' --exclude='./.run' -cf - . | tar -C "$work/src" -xf -
fi

echo "build-packages: building in $work/src ($jobs jobs)"
# noddebs: no debug-symbol packages, and dh_strip takes the debug information
# out of the binaries; so only line tables are compiled (-g1 after
# dpkg-buildflags' -g), in about three quarters of the time.
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck noddebs" DEB_CFLAGS_APPEND=-g1 DEB_CXXFLAGS_APPEND=-g1 \
  dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -n 60 "$work/build.log" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
cp "$work/build.log" "$out/build.log"
# What the package build's configure found, for the Build-Depends check
# (packaging/check-packages.sh).
cp "$work"/src/obj-*/CMakeCache.txt "$out/CMakeCache.txt"
ls "$out"/*.deb
