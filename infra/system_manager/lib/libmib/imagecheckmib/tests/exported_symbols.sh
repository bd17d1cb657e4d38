#!/usr/bin/env bash
# The module exports exactly the symbols in exported_symbols.txt, with C
# linkage, and carries the soname libimagecheckmib.so.
# Usage: exported_symbols.sh LIBRARY EXPECTED_LIST
set -euo pipefail
lib=$1
expected=$2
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
echo "exported symbols and soname as expected"
