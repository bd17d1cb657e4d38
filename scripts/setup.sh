#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then
# configures and builds.
#
#   scripts/setup.sh [--run] [BUILD_DIR [CMAKE_ARGS...]]
#   scripts/setup.sh --packages-only   (install what is missing, build nothing)
#
# Always: the product's build dependencies, Build-Depends of debian/control
# (the one list of them), and the packages of debian-packages-run.txt.
# Without --run also those of debian-packages.txt, and a build with the tests
# (what ./test.sh needs). With --run a new build folder is configured without
# the tests (what ./run.sh needs), an existing one is built as it is
# configured.
#
# A system snmpd or snmptrapd is never stopped or disabled, unless this very
# run installed it (Debian starts those it installs; the project runs its own).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
run_only=0
packages_only=false
if [[ "${1:-}" == "--run" ]]; then
  run_only=1
  shift
fi
if [[ "${1:-}" == "--packages-only" ]]; then
  packages_only=true
  shift
fi
build=${1:-$here/build}
shift || true

lists=("$here/scripts/debian-packages-run.txt")
((run_only)) || lists+=("$here/scripts/debian-packages.txt")

# Packages named PKG:i386 (the device build) need dpkg to know the architecture.
add_architecture=false
if cat "${lists[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_architecture=true
fi

# Build-Depends of debian/control, one alternatives group a line ("a | b"),
# versions and qualifiers cut; debhelper-compat is the package build's own
# (debhelper is in debian-packages.txt).
build_depends() {
  awk '/^Build-Depends:/ { taking = 1; sub(/^Build-Depends:/, ""); print; next }
       taking && /^[ \t]/ { print; next }
       { taking = 0 }' "$here/debian/control" |
    tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' \
                      -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's/[[:space:]]*|[[:space:]]*/|/g' |
    grep -v -e '^$' -e '^debhelper-compat'
}

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

missing=()
# An alternatives group is met by any of its packages; when none is installed
# the first one the archive offers is installed.
unmet_groups=()
while read -r group; do
  met=false
  IFS='|' read -r -a alternatives <<<"$group"
  for pkg in "${alternatives[@]}"; do installed "$pkg" && met=true && break; done
  $met || unmet_groups+=("$group")
done < <(build_depends)
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  installed "$pkg" || missing+=("$pkg")
done < <(cat "${lists[@]}")

if ((${#missing[@]} + ${#unmet_groups[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these Debian packages are missing and installing them needs root:" \
         "${unmet_groups[*]//|/ or } ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if $add_architecture; then dpkg --add-architecture i386; fi
  apt-get update -qq
  chosen=()
  for group in "${unmet_groups[@]}"; do
    IFS='|' read -r -a alternatives <<<"$group"
    pick=${alternatives[0]}
    for pkg in "${alternatives[@]}"; do
      if apt-cache policy "$pkg" 2>/dev/null | grep -q 'Candidate: [^(]'; then pick=$pkg; break; fi
    done
    chosen+=("$pick")
  done
  missing=("${chosen[@]}" "${missing[@]}")
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}" >/dev/null
  # Debian starts the snmpd and snmptrapd it has just installed; the project
  # runs its own. One that was there before is the administrator's and stays
  # as it is.
  if command -v systemctl >/dev/null 2>&1; then
    if printf '%s\n' "${missing[@]}" | grep -qx snmpd; then
      systemctl disable --now snmpd >/dev/null 2>&1 || true
    fi
    if printf '%s\n' "${missing[@]}" | grep -qx snmptrapd; then
      systemctl disable --now snmptrapd.socket snmptrapd >/dev/null 2>&1 || true
    fi
  fi
fi

$packages_only && exit 0
cmake_args=()
if ((run_only)); then
  [[ -f "$build/CMakeCache.txt" ]] || cmake_args+=(-DBUILD_TESTING=OFF)
else
  cmake_args+=(-DBUILD_TESTING=ON)
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
