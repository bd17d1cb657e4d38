#!/bin/sh
# Starts Debian's snmpd (not instrumented) with the sanitizer runtimes
# preloaded, so that it can load the instrumented module with dlmod. The
# sanitized run (scripts/sanitized-tests.sh) sets IMGCHK_SNMPD_PRELOAD to the
# runtimes the module was linked with, then the module map recorder; the
# whole-system tests start this in place of /usr/sbin/snmpd, with the same
# arguments. exec keeps the process id, so the tests signal snmpd itself.
if [ -z "$IMGCHK_SNMPD_PRELOAD" ]; then
  echo "snmpd-with-sanitizers.sh: IMGCHK_SNMPD_PRELOAD is not set" >&2
  exit 2
fi
LD_PRELOAD="$IMGCHK_SNMPD_PRELOAD" exec /usr/sbin/snmpd "$@"
