#!/usr/bin/env bash
# The device build: the MIB module and the platform libraries for 32-bit x86
# (cmake/i386-device.cmake), with all their unit tests, and Debian's i386
# snmpd that the whole-system tests load that module into.
#
# Installs the missing packages of scripts/debian-packages.txt (through
# scripts/setup.sh), unpacks Debian's snmpd:i386, libsnmp-dev:i386 and the
# headers its headers include (libssl-dev:i386) into BUILD_DIR/i386-root
# (they cannot be installed beside the host's -dev packages; their libraries
# come with libsnmp40:i386, which can), then configures and builds.
# Idempotent: the root is unpacked again only when the installed i386
# libraries have other versions than the ones unpacked.
#
# Usage: scripts/setup-i386.sh [BUILD_DIR]    (default: build-i386/ under the project root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-i386}
root=$build/i386-root
libdir=/usr/lib/i386-linux-gnu

"$here/scripts/setup.sh" --packages-only

snmp_version=$(dpkg-query -W -f='${Version}' libsnmp40:i386)
ssl_version=$(dpkg-query -W -f='${Version}' libssl3:i386)
version="$snmp_version $ssl_version"
stamp=$root/.unpacked-version
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$version" ]]; then
  echo "setup-i386: unpacking snmpd:i386, libsnmp-dev:i386 $snmp_version, libssl-dev:i386 $ssl_version into $root"
  rm -rf "$root"
  mkdir -p "$root/.debs"
  (cd "$root/.debs" && apt-get download -q "snmpd:i386=$snmp_version" "libsnmp-dev:i386=$snmp_version" \
    "libssl-dev:i386=$ssl_version" 2>&1 |
    grep -v "Download is performed unsandboxed" || true)
  for deb in "$root"/.debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  [[ -x "$root/usr/sbin/snmpd" && -f "$root/usr/include/net-snmp/net-snmp-config.h" ]] || {
    echo "setup-i386: snmpd:i386 or libsnmp-dev:i386 did not unpack into $root" >&2
    exit 1
  }
  # The development links name the libraries that libsnmp40:i386 installed.
  for link in "$root$libdir"/*.so; do
    ln -sfn "$libdir/$(basename "$(readlink "$link")")" "$link"
  done
  rm -rf "$root/.debs"
  echo "$version" >"$stamp"
fi

cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-device.cmake" -DIMGCHK_NET_SNMP_ROOT="$root" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
