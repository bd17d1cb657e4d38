"""A stuck check service must not freeze the agent: imagecheckd stopped
(SIGSTOP) while eight managers keep walking and reading the module's
subtree, and a ninth reads sysUpTime and walks the system group with the
net-snmp tools' default timeout and retries.

snmpd serves one request at a time, so every second one of its requests
waits on the service is a second every other MIB waits too. After one call
times out the channel refuses calls at once, and only one probe call per
PROBE_MS goes to the service: so no SNMP request waits more than about one
channel bound BOUND_MS, whatever its number of variables, and the agent's
other MIBs are answered as usual. A resumed service is answered again
within the probe interval.

Times measured here are those of whole net-snmp tool runs (each one
request), so they include starting the tool; the limits only tell one
channel bound from several.
"""
import os
import signal
import threading
import time

import pytest

from snmpout import generr, parse
from stack import DESCR, ENTRY, FEATURE_NAME, NAME, OP_COLUMN, REG_OID, STATUS, Stack

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

BOUND_MS = 300
PROBE_MS = 1000
BOUND_S, PROBE_S = BOUND_MS / 1000, PROBE_MS / 1000
# One channel bound, plus room for starting the tool and for the requests of
# other managers that snmpd serves first (each fails at once).
ONE_BOUND_S = BOUND_S + 0.5
MANAGERS = 8
HAMMER_S = 4.0          # how long the managers go on
MAX_ROUNDS = 400        # and at most this many requests each
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
SYSTEM_GROUP = "1.3.6.1.2.1.1"


def tool(stack, name, *args, wait=5, retries=0):
    """One net-snmp tool run and its duration; `wait`/`retries` of None
    leave the tool's defaults (1 s, 5 retries)."""
    started = time.monotonic()
    done = stack.snmp(name, *args, wait=wait, retries=retries, timeout=60)
    return done, time.monotonic() - started


@pytest.fixture(params=["shm", "socket"])
def stuck(tmp_path, request):
    """imagecheckd holding two finished checks, and snmpd with the module,
    with a short channel bound and probe interval, over each transport of
    the request channel."""
    stack = Stack(tmp_path, channel_timeout_ms=BOUND_MS,
                  platform_extra=f"channel.probe_interval_ms = {PROBE_MS}\nchannel.transport = {request.param}\n")
    stack.copy_samples("compatible.img")
    try:
        stack.start_daemon()
        stack.start_agent("dontLogTCPWrappersConnects yes\n")
        for index in (1, 2):
            done, _ = tool(stack, "snmpset", f"{ENTRY}.{index}", "i", "4", f"{NAME}.{index}", "s",
                           "flash:images/compatible.img")
            assert done.returncode == 0, done.stderr
        for index in (1, 2):
            stack.wait_final(index, wait=5)
        yield stack
    finally:
        if stack.daemon and stack.daemon.poll() is None:
            os.kill(stack.daemon.pid, signal.SIGCONT)
        stack.stop()


# What the managers send: walks step by step, one-variable and many-variable
# reads of both tables, and a change.
MANAGER_REQUESTS = [
    ("snmpgetnext", REG_OID),
    ("snmpgetnext", *[f"{OP_COLUMN}.{c}" for c in (2, 3, 4)] * 3 + [FEATURE_NAME]),  # 10 variables
    ("snmpget", *[f"{STATUS}.{i}" for i in range(1, 31)]),                                    # 30 variables
    ("snmpgetnext", f"{DESCR}.1"),
    ("snmpget", f"{NAME}.1"),
    ("snmpbulkget", "-Cn0", "-Cr20", STATUS),
    ("snmpset", f"{ENTRY}.77", "i", "4", f"{NAME}.77", "s", "flash:images/compatible.img"),
]


def test_a_stopped_service_costs_the_agent_at_most_one_bound_per_probe_interval(stuck):
    stack = stuck
    os.kill(stack.daemon.pid, signal.SIGSTOP)

    # The first request after the stop: ten variables, one channel bound
    # for the first, the other nine refused at once; the read the service
    # did not answer fails the request (genErr; snmpgetnext sends it again
    # without the failed variable, which fails the same way at once).
    done, took = tool(stack, "snmpgetnext", *[f"{OP_COLUMN}.{c}" for c in (2, 3, 4)] * 3 + [FEATURE_NAME])
    assert done.returncode != 0 and generr(done.stderr), done.stderr
    assert not any(oid.startswith(REG_OID + ".") for oid, _, _ in parse(done.stdout)), done.stdout
    assert took < ONE_BOUND_S, f"a 10-variable GETNEXT took {took:.2f} s with the service stopped"

    stop = threading.Event()
    worst = {}       # manager -> (seconds, request) of its slowest request
    failures = []    # requests the agent did not answer

    def manager(number):
        slowest = (0.0, None)
        for round_ in range(MAX_ROUNDS):
            if stop.is_set():
                break
            request = MANAGER_REQUESTS[(number + round_) % len(MANAGER_REQUESTS)]
            done, took = tool(stack, *request)
            if "Timeout" in done.stderr or not (done.stdout.strip() or "Reason:" in done.stderr + done.stdout):
                failures.append((request, done.stderr))
            slowest = max(slowest, (took, request[0] + " " + " ".join(request[1:3])))
        worst[number] = slowest

    uptimes = []     # (returncode, stdout, seconds) of each sysUpTime GET
    walks = []       # the same for each walk of the system group

    def operator():
        while not stop.is_set():
            done, took = tool(stack, "snmpget", SYS_UPTIME, wait=None, retries=None)
            uptimes.append((done.returncode, done.stdout, took))
            done, took = tool(stack, "snmpwalk", SYSTEM_GROUP, wait=None, retries=None)
            walks.append((done.returncode, done.stdout, took))

    threads = [threading.Thread(target=manager, args=(n,)) for n in range(MANAGERS)]
    threads.append(threading.Thread(target=operator))
    for thread in threads:
        thread.start()
    time.sleep(HAMMER_S)
    stop.set()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)

    assert failures == [], f"{len(failures)} requests unanswered, e.g. {failures[:3]}"
    slowest = max(worst.values())
    assert slowest[0] < ONE_BOUND_S, f"a request waited {slowest[0]:.2f} s: {slowest[1]}"
    assert uptimes and walks
    for returncode, stdout, took in uptimes:
        assert returncode == 0 and "Timeticks" in stdout, stdout
        assert took < ONE_BOUND_S, f"sysUpTime took {took:.2f} s"
    for returncode, stdout, took in walks:
        assert returncode == 0 and SYS_UPTIME in stdout, stdout
    print(f"slowest manager request {slowest[0]:.3f} s ({slowest[1]}); {len(uptimes)} sysUpTime GETs, "
          f"slowest {max(t for _, _, t in uptimes):.3f} s; {len(walks)} system walks, "
          f"slowest {max(t for _, _, t in walks):.3f} s")
    assert "cmi: the service did not answer within 300 ms" in stack.agent_log.text()

    # Resumed: answered again within the probe interval (and the bound of
    # the probe itself, which the service may still be working off its
    # queue for).
    os.kill(stack.daemon.pid, signal.SIGCONT)
    resumed = time.monotonic()
    answered_after = None
    while time.monotonic() - resumed < PROBE_S + BOUND_S + 2:
        done, _ = tool(stack, "snmpget", f"{STATUS}.1")
        if parse(done.stdout) and parse(done.stdout)[0][1] == "INTEGER":
            answered_after = time.monotonic() - resumed
            break
        time.sleep(0.05)
    assert answered_after is not None, "the resumed service is never answered"
    assert answered_after < PROBE_S + BOUND_S + 0.5, f"answered again only after {answered_after:.2f} s"
    assert stack.agent_log.wait_for(lambda line: "cmi: the service answers again" in line)
    # nothing the managers sent while it was stopped was carried out
    done, _ = tool(stack, "snmpwalk", STATUS)
    assert [oid for oid, _, _ in parse(done.stdout)] == [f"{STATUS}.1", f"{STATUS}.2"], done.stdout
