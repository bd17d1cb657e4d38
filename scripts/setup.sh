#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then
# configures and builds. Usage: scripts/setup.sh [BUILD_DIR [CMAKE_ARGS...]]
# or scripts/setup.sh --packages-only (install what is missing, build nothing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
packages_only=false
if [[ ${1:-} == --packages-only ]]; then packages_only=true; shift; fi
build=${1:-$here/build}
shift || true

# Packages named PKG:i386 (the device build) need dpkg to know the architecture.
add_architecture=false
if grep -q ':i386$' "$here/scripts/debian-packages.txt" && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_architecture=true
fi

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/scripts/debian-packages.txt"

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if $add_architecture; then dpkg --add-architecture i386; fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian starts the system snmpd on installation; the project runs its own.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now snmpd >/dev/null 2>&1 || true; fi
fi

$packages_only && exit 0
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
