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

scripts/setup.sh "$build"
enterprise=$(sed -n 's/^IMGCHK_ENTERPRISE_NUMBER:STRING=//p' "$build/CMakeCache.txt")
stop_all

mkdir -p "$state/flash/images" "$state/snmp-persist"
chmod 700 "$state"
cp samples/images/*.img "$state/flash/images/"

# Credentials for this run only, readable by the user alone.
umask 077
if [[ ! -s "$state/credentials" ]]; then
  printf 'community=%s\n' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$state/credentials"
fi
community=$(sed -n 's/^community=//p' "$state/credentials")

cat > "$state/platform.conf" <<CONF
channel.socket = $state/imagecheckd.sock
channel.timeout_ms = 1000
trace.history.file = $state/trace-history
srvname.registry = $here/samples/services.conf
uri.root.flash = $state/flash
CONF
cat > "$state/imagecheckd.conf" <<CONF
catalog = $here/samples/catalog.json
CONF
cat > "$state/snmpd.conf" <<CONF
agentAddress udp:127.0.0.1:$port
rwcommunity $community 127.0.0.1
dlmod image_check $module
CONF
umask 022
export VORLAN_PLATFORM_CONF=$state/platform.conf

setsid "$build/imagecheckd/imagecheckd" --config "$state/imagecheckd.conf" --foreground \
  </dev/null >"$state/imagecheckd.log" 2>&1 &
echo $! > "$state/imagecheckd.pid"
for _ in $(seq 100); do grep -q "ready on" "$state/imagecheckd.log" && break; sleep 0.1; done
grep -q "ready on" "$state/imagecheckd.log" || { cat "$state/imagecheckd.log"; echo "imagecheckd did not start" >&2; exit 1; }

MIBS="" SNMP_PERSISTENT_DIR=$state/snmp-persist setsid /usr/sbin/snmpd -f -Lo -C -c "$state/snmpd.conf" \
  -p "$state/snmpd.pid" </dev/null >"$state/snmpd.log" 2>&1 &
for _ in $(seq 100); do grep -q "NET-SNMP version" "$state/snmpd.log" && break; sleep 0.1; done
grep -q "NET-SNMP version" "$state/snmpd.log" || { cat "$state/snmpd.log"; echo "snmpd did not start" >&2; exit 1; }

op="1.3.6.1.4.1.$enterprise.9.99990.1.1.1.1"
results="1.3.6.1.4.1.$enterprise.9.99990.1.1.2.1"
snmp=(-v2c -c "$community" -On -r 1 -t 2 "udp:127.0.0.1:$port")

echo
echo "imagecheckd and snmpd are running on udp:127.0.0.1:$port (logs in $state)."
index=1
for image in samples/images/*.img; do
  name=$(basename "$image")
  echo
  echo "== check $index: flash:images/$name"
  if MIBS="" snmpset "${snmp[@]}" "$op.4.$index" i 4 "$op.2.$index" s "flash:images/$name" >/dev/null 2>"$state/snmpset.err"; then
    for _ in $(seq 50); do
      status=$(MIBS="" snmpget "${snmp[@]}" -Oqv "$op.3.$index" 2>/dev/null || true)
      [[ "$status" != "1" ]] && break
      sleep 0.1
    done
    echo "status: $status (1 in progress, 2 compatible, 3 incompatible, 4 failed)"
    MIBS="" snmpwalk "${snmp[@]}" "$results.6.$index" 2>/dev/null | sed 's/^/  /'
  else
    echo "could not create the check: $(cat "$state/snmpset.err")"
  fi
  index=$((index + 1))
done

cat <<TXT

Query the agent by hand (the community is in $state/credentials):
  MIBS="" snmpwalk -v2c -c \$(sed -n 's/^community=//p' $state/credentials) udp:127.0.0.1:$port $op
Stop everything:
  ./run.sh stop
TXT
