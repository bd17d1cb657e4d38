#!/usr/bin/env bash
# The module's dynamic symbols: it exports exactly the symbols in
# exported_symbols.txt, with C linkage, carries the soname
# libimagecheckmib.so, and imports nothing beyond imported_symbols.txt and
# the C and C++ runtimes (so it loads on a platform that offers only those
# calls), the optional imports as weak references.
# Usage: exported_symbols.sh LIBRARY EXPECTED_EXPORTS ALLOWED_IMPORTS
set -euo pipefail
lib=$1
expected=$2
allowed=$3
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -x -E '_init|_fini' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
  echo "exported symbols differ from $expected (< expected, > exported)" >&2
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ "$soname" != "libimagecheckmib.so" ]]; then
  echo "soname is '$soname', not libimagecheckmib.so" >&2
  exit 1
fi

needed=$(grep -v -E '^\s*(#|$)' "$allowed" | awk 'NF == 1 {print $1}')
optional=$(grep -v -E '^\s*(#|$)' "$allowed" | awk '$2 == "optional" {print $1}')
# Weak references every shared library gets from the toolchain's start files.
toolchain_weak='__gmon_start__ _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable'
bad=0
while read -r kind name; do
  if [[ "$name" == *@* ]]; then
    [[ "${name#*@}" =~ ^(GLIBC|GLIBCXX|CXXABI|GCC)_ ]] && continue
    echo "imports $name from a library that is not a C or C++ runtime" >&2
  elif [[ "$kind" == U ]]; then
    grep -qx -F "$name" <<<"$needed" && continue
    if grep -qx -F "$name" <<<"$optional"; then
      echo "imports $name, which the platform need not offer, as a strong reference: a platform without it cannot load the module" >&2
    else
      echo "imports $name, which is not in $allowed: a platform that offers only those calls cannot load the module" >&2
    fi
  else
    grep -qx -F "$name" <<<"$optional" && continue
    [[ " $toolchain_weak " == *" $name "* ]] && continue
    grep -qx -F "$name" <<<"$needed" && continue
    echo "imports $name (weak), which is not in $allowed" >&2
  fi
  bad=1
done < <(nm -D --undefined-only "$lib" | awk '{print $1, $2}')
if ((bad)); then exit 1; fi
echo "exported symbols, soname and imported symbols as expected"
