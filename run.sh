#!/usr/bin/env bash
# The main job: builds everything, then starts imagecheckd and snmpd with the
# image-check module on 127.0.0.1, runs a check of each sample image through
# the agent and prints what it found. `./run.sh stop` stops what it started.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
build=$here/build
state=$here/.run
port=${IMGCHK_RUN_PORT:-16161}
module=$build/infra/system_manager/lib/libmib/imagecheckmib/libimagecheckmib.so
enterprise=$(sed -n 's/^IMGCHK_ENTERPRISE_NUMBER:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || echo 32473)

stop_pidfile() {
  local pidfile=$1 name=$2
  [[ -f "$pidfile" ]] || return 0
  local pid
  pid=$(cat "$pidfile")
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && grep -q "$name" "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    echo "stopped $name (pid $pid)"
  fi
  rm -f "$pidfile"
}

stop_all() {
  stop_pidfile "$state/snmpd.pid" snmpd
  stop_pidfile "$state/imagecheckd.pid" imagecheckd
}

if [[ "${1:-}" == "stop" ]]; then
  stop_all
  exit 0
fi

scripts/setup.sh --run "$build"
enterprise=$(sed -n 's/^IMGCHK_ENTERPRISE_NUMBER:STRING=//p' "$build/CMakeCache.txt")
stop_all

# Each demo starts with no checks; within it imagecheckd keeps them across restarts.
rm -f "$state/operations.db" "$state/operations.db-wal" "$state/operations.db-shm"
mkdir -p "$state/flash/images" "$state/snmp-persist"
chmod 700 "$state"
cp samples/images/*.img "$state/flash/images/"

# Credentials for this run only: an SNMPv3 user with authentication and
# privacy, kept in a net-snmp client configuration readable by the user alone.
# The agent has no community and gives write access to this user only.
umask 077
if [[ ! -s "$state/snmp.conf" ]]; then
  secret() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
  cat > "$state/snmp.conf" <<CONF
defVersion 3
defSecurityName imgchk
defSecurityLevel authPriv
defAuthType SHA
defPrivType AES
defAuthPassphrase $(secret)
defPrivPassphrase $(secret)
CONF
  rm -rf "$state/snmp-persist"
  mkdir -p "$state/snmp-persist"
fi
auth=$(sed -n 's/^defAuthPassphrase //p' "$state/snmp.conf")
priv=$(sed -n 's/^defPrivPassphrase //p' "$state/snmp.conf")

cat > "$state/platform.conf" <<CONF
channel.socket = $state/imagecheckd.sock
channel.timeout_ms = 1000
trace.history.file = $state/trace-history.ring
srvname.registry = $here/samples/services.conf
uri.root.flash = $state/flash
CONF
cat > "$state/imagecheckd.conf" <<CONF
catalog = $here/samples/catalog.json
database = $state/operations.db
CONF
cat > "$state/snmpd.conf" <<CONF
agentAddress udp:127.0.0.1:$port
createUser imgchk SHA "$auth" AES "$priv"
rwuser imgchk priv
dlmod image_check $module
# no log line per request
dontLogTCPWrappersConnects yes
CONF
unset auth priv
umask 022
export VORLAN_PLATFORM_CONF=$state/platform.conf

setsid "$build/imagecheckd/imagecheckd" --config "$state/imagecheckd.conf" --foreground \
  </dev/null >"$state/imagecheckd.log" 2>&1 &
echo $! > "$state/imagecheckd.pid"
for _ in $(seq 100); do grep -q "ready on" "$state/imagecheckd.log" && break; sleep 0.1; done
grep -q "ready on" "$state/imagecheckd.log" || { cat "$state/imagecheckd.log"; echo "imagecheckd did not start" >&2; exit 1; }

MIBS="" SNMP_PERSISTENT_DIR=$state/snmp-persist setsid /usr/sbin/snmpd -f -Lo -C -c "$state/snmpd.conf" -I -smux,mteTrigger,mteTriggerConf \
  -p "$state/snmpd.pid" </dev/null >"$state/snmpd.log" 2>&1 &
for _ in $(seq 100); do grep -q "NET-SNMP version" "$state/snmpd.log" && break; sleep 0.1; done
grep -q "NET-SNMP version" "$state/snmpd.log" || { cat "$state/snmpd.log"; echo "snmpd did not start" >&2; exit 1; }

export SNMPCONFPATH=$state
export MIBS=""
imagecheck=$build/tools/imagecheck/imagecheck

echo
echo "imagecheckd and snmpd are running on udp:127.0.0.1:$port (logs in $state)."
for image in samples/images/*.img; do
  name=$(basename "$image")
  echo
  echo "== imagecheck udp:127.0.0.1:$port check flash:images/$name"
  set +e
  "$imagecheck" "udp:127.0.0.1:$port" check "flash:images/$name"
  code=$?
  set -e
  echo "(exit status $code: 0 compatible, 1 incompatible, 2 check failed, 3 agent unreachable or refused)"
done

# Keep one check on the agent, so there is something to query by hand.
"$imagecheck" "udp:127.0.0.1:$port" check flash:images/incompatible.img --keep >/dev/null 2>&1 || true

cat <<TXT

One check of flash:images/incompatible.img is kept on the agent for you to query
($imagecheck udp:127.0.0.1:$port cleanup removes it).
Query the agent by hand; the SNMPv3 credentials are in $state/snmp.conf, which
net-snmp's tools read when SNMPCONFPATH names its folder:
  export SNMPCONFPATH=$state MIBS=""
  $imagecheck udp:127.0.0.1:$port list
  snmpwalk -On udp:127.0.0.1:$port 1.3.6.1.4.1.$enterprise.9.99990
  snmptable -Ci -M $build/mib:$here/tests/mib-support -m VORLAN-IMAGE-CHECK-MIB udp:127.0.0.1:$port VORLAN-IMAGE-CHECK-MIB::vorlanImgChkResultsTable
Stop everything:
  ./run.sh stop
TXT
