#!/usr/bin/env bash
# Runs the unit tests and the whole-system tests against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer: the module, the platform
# libraries, imagecheckd and imagecheck. Debian's snmpd is not instrumented;
# it runs with the sanitizer runtimes preloaded so that it can load the
# instrumented module. Any sanitizer report from any of these processes fails
# the run, and is printed with its stack.
#
# Usage: scripts/sanitized-tests.sh [--build-only] [BUILD_DIR]    (default: build-asan/ under the project root)
# --build-only: the build alone (./test.sh makes it ahead of the run).
# Needs the Debian packages of scripts/debian-packages.txt (scripts/setup.sh installs them).
# The parts: build, unit tests (ctest), a check that planted faults in a
# module loaded by snmpd are reported (tests/support/test_sanitizer_canary.py),
# whole-system tests (pytest tests/system with the sanitized_run plugin, in
# the two phases of scripts/system-tests.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_only=false
if [[ "${1:-}" == --build-only ]]; then
  build_only=true
  shift
fi
build=${1:-$here/build-asan}
support=$here/tests/support
python=/usr/bin/python3

started=$SECONDS
part_start=$SECONDS
timings=""
part_done() { timings+="$1 $((SECONDS - part_start)) s; "; part_start=$SECONDS; }

echo "== sanitized build in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIMGCHK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

module=$build/infra/system_manager/lib/libmib/imagecheckmib/libimagecheckmib.so
# snmpd preloads the very runtimes that the module was linked with.
runtime() {
  local path
  path=$(ldd "$module" | awk -v lib="$1" '$1 ~ "^" lib "\\.so" {print $3}')
  if [[ -z "$path" || ! -e "$path" ]]; then
    echo "sanitized-tests: $module does not link $1; is IMGCHK_SANITIZE on in $build?" >&2
    return 1
  fi
  echo "$path"
}
asan_runtime=$(runtime libasan)
ubsan_runtime=$(runtime libubsan)

# Names the frames of the libraries that snmpd unloads before its leak report.
recorder=$build/tests-support/libmodule_map_recorder.so
mkdir -p "$(dirname "$recorder")"
cc -shared -fPIC -O1 -g -Wall -Wextra -o "$recorder" "$support/module_map_recorder.c" -ldl
part_done "build"
$build_only && exit 0

logs=$(mktemp -d /tmp/imgchk-sanitized.XXXXXX)
finish() {
  local rc=$?
  if ((rc == 0)); then rm -rf "$logs"; else echo "sanitized-tests: FAILED; sanitizer logs kept in $logs" >&2; fi
}
trap finish EXIT

# Every finding is fatal and lands in a file per process, <dir>/sanitizer.<pid>,
# which is checked after each part: a report from a child process that its
# parent never looks at still fails the run.
# - GCC's UBSan runtime is a library of its own beside ASan's, and the two
#   share the exported setter of the report path, so UBSan cannot write to a
#   file of its own. Instead UBSan aborts (abort_on_error) and ASan turns the
#   abort into a report in the file (handle_abort), whose stack runs through
#   the __ubsan_handle_* frame to the faulty line; UBSan's one-line
#   description stays on the process's standard error. Both runtimes get the
#   same log_path, whichever of them sets it last.
# - fast_unwind_on_malloc=0: full allocation stacks through Net-SNMP (built
#   without frame pointers), which the snmpd leak suppressions need to match.
sanitizer_env() {
  mkdir -p "$1"
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:handle_abort=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:fast_unwind_on_malloc=0:log_path=$1/sanitizer"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$1/sanitizer"
  export LSAN_OPTIONS="suppressions=$support/lsan-snmpd.supp:print_suppressions=0"
  export IMGCHK_MODULE_MAP_DIR=$1
}
# Runs a part, then fails it if it failed or left any report in its log directory.
run_part() {
  local dir=$1 status=0
  shift
  "$@" || status=$?
  "$python" "$support/sanitizer_report.py" "$dir" || status=1
  return "$status"
}

echo "== unit tests (sanitized)"
sanitizer_env "$logs/unit"
# The exported-symbol check belongs to the normal build: the instrumented
# module exports AddressSanitizer's __odr_asan.* indicators as well.
run_part "$logs/unit" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 -E '^imagecheckmib_exported_symbols$'
part_done "unit tests"

export IMGCHK_BUILD_DIR=$build
export IMGCHK_SNMPD_PRELOAD="$asan_runtime:$ubsan_runtime:$recorder"
export IMGCHK_SANITIZED=1
export PYTHONPATH="$support${PYTHONPATH:+:$PYTHONPATH}"

echo "== planted faults in a module loaded by snmpd are reported"
sanitizer_env "$logs/canary"
run_part "$logs/canary" "$python" -m pytest -q -p no:cacheprovider --basetemp="$logs/canary-tmp" \
  "$support/test_sanitizer_canary.py"
part_done "wiring check"

echo "== whole-system tests (sanitized; snmpd loads the instrumented module)"
sanitizer_env "$logs/system"
# A short base folder: the tests' sockets live beneath it, below the
# workers' and the phases' folders, and a socket path has at most 107 bytes.
run_part "$logs/system" "$here/scripts/system-tests.sh" --basetemp="$logs/t" -p sanitized_run \
  "$here/tests/system"
part_done "whole-system tests"

echo "== sanitized run passed in $((SECONDS - started)) s: $timings"
