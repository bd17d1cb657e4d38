"""An ADD whose reply never came: imagecheckd commits an ADD to its
database before it replies, so a crash in between leaves an operation the
manager was told had failed (genErr), and the restarted service reads it
back and checks it. The module remembers such an ADD and withdraws it with
a DELETE once the service answers again. The crash comes from imagecheckd's
fault-injection point (FAULT_KILL_AFTER_ADD_COMMIT), over both transports of
the channel."""
import time

import pytest

from snmp_ber import RawAgent, integer, octets
from stack import CREATE_AND_GO, ENTRY, FAULT_KILL_AFTER_ADD_COMMIT, NAME, Stack

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

DLMOD_NAME, DLMOD_STATUS = "1.3.6.1.4.1.2021.13.14.2.1.2", "1.3.6.1.4.1.2021.13.14.2.1.5"  # + .N
DLMOD_LOAD, DLMOD_UNLOAD = 4, 5
WITHDRAWN_WITHIN_S = 15  # the module's alarm runs every second


@pytest.fixture(params=["shm", "socket"])
def crashing(agent_arch, tmp_path, request):
    """snmpd with the module in front of an imagecheckd that dies right
    after it committed an ADD, over the transport of the parameter."""
    s = Stack(tmp_path, platform_extra=f"channel.transport = {request.param}\n")
    agent = None
    try:
        s.start_daemon(fault=FAULT_KILL_AFTER_ADD_COMMIT)
        s.start_agent()
        s.copy_samples("compatible.img")
        agent = RawAgent(s.port, s.community)
        yield s, agent
    finally:
        if agent:
            agent.close()
        s.stop()


def create(agent, index):
    return agent.set([(f"{ENTRY}.{index}", integer(CREATE_AND_GO)),
                      (f"{NAME}.{index}", octets("flash:images/compatible.img"))])


def test_an_add_committed_by_a_service_that_died_before_its_reply_is_withdrawn(crashing):
    stack, agent = crashing
    assert create(agent, 41) == ("genErr", 1)
    stack.daemon.wait(10)
    assert "operation 41: ADD" in stack.daemon_log.text(), "the ADD was committed before the crash"

    stack.start_daemon()
    assert "1 in progress queued again" in stack.daemon_log.text(), stack.daemon_log.text()
    deadline = time.monotonic() + WITHDRAWN_WITHIN_S
    while stack.service_holds(41) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not stack.service_holds(41), "the check the manager was told had failed exists"
    assert stack.daemon_log.wait_for(lambda line: "operation 41: DELETE" in line and "accepted" in line)

    history = stack.read_history().stdout
    assert "the service may hold index=41, which the manager was told had failed" in history
    assert "withdrawal of index=41, whose outcome was unknown: the service answered its DELETE with 0" in history

    # nothing of it is left: the index is created afresh, and after a
    # restart the service holds only that
    assert create(agent, 41) == ("noError", 0)
    stack.stop_daemon()
    stack.start_daemon()
    assert stack.service_holds(41)
    assert "operation 41: DELETE" not in stack.daemon_log.text()


def test_an_unload_with_a_withdrawal_outstanding_cancels_its_alarm(crashing):
    """The service dies after the commit and stays down, so the withdrawal
    waits and its alarm stays armed; unloading the module must cancel it, or
    snmpd's main loop would call into the unloaded library."""
    stack, agent = crashing
    assert create(agent, 42) == ("genErr", 1)
    stack.daemon.wait(10)
    walk = stack.snmp("snmpwalk", DLMOD_NAME, check=True).stdout
    (n,) = [line.split(" = ")[0].rsplit(".", 1)[1] for line in walk.splitlines() if '"image_check"' in line]
    assert agent.set([(f"{DLMOD_STATUS}.{n}", integer(DLMOD_UNLOAD))]) == ("noError", 0)
    time.sleep(3)  # three periods of the alarm
    assert stack.agent.poll() is None, "snmpd ended:\n" + stack.agent_log.text()[-4000:]
    assert stack.snmp("snmpget", "1.3.6.1.2.1.1.3.0").returncode == 0
    assert agent.set([(f"{DLMOD_STATUS}.{n}", integer(DLMOD_LOAD))]) == ("noError", 0)
    stack.start_daemon()
    assert create(agent, 43) == ("noError", 0)
    assert stack.agent.poll() is None
