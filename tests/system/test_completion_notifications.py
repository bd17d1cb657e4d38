"""vorlanImageCheckCompleted through the real snmpd and snmptrapd: a check
activated through the agent sends exactly one notification when it ends, as
an SNMPv2c trap (trap2sink) and as an SNMPv3 inform (trapsess -Ci), with its
status, counts and end time; a check destroyed in progress, lost by its
service or made by another client of the service sends none; the agent asks
the service nothing while it follows no check, nothing at all with the
notifications off, and leaves no alarm behind when snmpd reloads it."""
import struct
import time

import pytest

import wire
from rogue_service import NOT_FOUND, Reply, Table
from snmpout import parse
from stack import (COMPATIBLE, COMPLETED, CREATE_AND_GO, DESTROY, DLMOD_LOAD, DLMOD_LOADED, DLMOD_STATUS, DLMOD_UNLOAD,
                   DLMOD_UNLOADED, END_TIME, ENTRY, FAILED, INCOMPATIBLE, IN_PROGRESS, LOOSE_COUNT, NAME, STATUS,
                   STRICT_COUNT, Stack, TrapReceiver, agent_before_rogue, date_and_time)

# Runs of the module's alarm in these tests, and how long a test waits to
# see that something does not happen: several runs.
INTERVAL_MS = 200
QUIET_S = 6 * INTERVAL_MS / 1000
PLATFORM = f"module.notifications.interval_ms = {INTERVAL_MS}\n"

# (index, sample image, status, strict count, loose count): samples/README.md.
SAMPLE_CHECKS = [
    (1, "compatible.img", COMPATIBLE, 0, 0),
    (2, "incompatible.img", INCOMPATIBLE, 3, 2),
    (5, "malformed.img", FAILED, 0, 0),
]


def create_and_go(stack, index, image):
    assert stack.snmpset(f"{ENTRY}.{index}", "i", str(CREATE_AND_GO), f"{NAME}.{index}", "s",
                         f"flash:images/{image}") == "noError"


def expected_values(index, status, strict, loose, ended_ms):
    return {f"{STATUS}.{index}": status, f"{STRICT_COUNT}.{index}": strict, f"{LOOSE_COUNT}.{index}": loose,
            f"{END_TIME}.{index}": date_and_time(ended_ms)}


def index_of(notification):
    return int(next(iter(notification.values())).rsplit(".", 1)[1])


@pytest.fixture
def receiver(tmp_path):
    r = TrapReceiver(tmp_path / "receiver")
    r.start()
    yield r
    r.stop()


@pytest.fixture
def stack(agent_arch, tmp_path):
    s = Stack(tmp_path, platform_extra=PLATFORM)
    yield s
    s.stop()


@pytest.mark.parametrize("sink", ["trap", "inform"])
def test_each_finished_check_sends_one_notification(stack, receiver, sink):
    stack.copy_samples(*(image for _, image, *_ in SAMPLE_CHECKS))
    stack.start_daemon()
    stack.start_agent(receiver.sink_conf(sink))
    # snmpd's own coldStart shows the sink works; the module sends nothing at load
    assert receiver.wait_for(1, None, timeout=10), "snmpd sent nothing to the receiver"
    assert receiver.notifications(COMPLETED) == []

    # a check of another client of the service is not this agent's
    assert stack.service_add(9, str(stack.flash / "images" / "compatible.img")) == 0
    for index, image, *_ in SAMPLE_CHECKS:
        create_and_go(stack, index, image)
    got = receiver.wait_for(len(SAMPLE_CHECKS), COMPLETED)
    time.sleep(QUIET_S)
    got = receiver.notifications(COMPLETED)
    assert sorted(index_of(n) for n in got) == [index for index, *_ in SAMPLE_CHECKS], \
        "exactly one per check activated through the agent"
    for notification in got:
        index = index_of(notification)
        _, _, status, strict, loose = next(c for c in SAMPLE_CHECKS if c[0] == index)
        summary = stack.service_summary(index)
        assert summary["endedMs"] != 0
        assert notification.values() == expected_values(index, status, strict, loose, summary["endedMs"])
        assert (summary["status"], summary["strictCount"], summary["looseCount"]) == (status, strict, loose)
        assert notification.pdu == {"trap": "TRAP2", "inform": "INFORM"}[sink]
        assert (receiver.community if sink == "trap" else f"user {TrapReceiver.USER}") in notification.security

    # nothing is followed any more: no request while idle
    asked = stack.summary_requests_traced()
    assert asked >= len(SAMPLE_CHECKS)
    time.sleep(QUIET_S)
    assert stack.summary_requests_traced() == asked


class HeldChecks(Table):
    """A service whose checks stay in progress until the test ends them
    (end()) or loses them (lose()); it answers the summary request, and
    counts the summary requests of each index."""

    STARTED_MS = 1_798_200_000_000

    def __init__(self):
        super().__init__()
        self.summaries = {}
        self.asked = {}
        self.answered_not_held = set()

    def end(self, index, status, strict, loose, ended_ms):
        self.summaries[index] = wire.summary_record(index, status, self.STARTED_MS, ended_ms, strict, loose)
        self.ops[index] = self.ops[index][:4] + struct.pack(">i", status) + self.ops[index][8:]

    def lose(self, index):
        self.ops.pop(index)

    def summary_requests(self):
        return sum(self.asked.values())

    def __call__(self, request):
        if request.opcode != wire.SUMMARY_CODE:
            reply = super().__call__(request)
            if request.opcode == wire.OP_CODE and request.msg_type == wire.MSG_DELETE:
                self.summaries.pop(struct.unpack_from(">I", request.payload, 0)[0], None)
            return reply
        (index,) = struct.unpack_from(">I", request.payload, 0)
        self.asked[index] = self.asked.get(index, 0) + 1
        if index not in self.ops:
            self.answered_not_held.add(index)
            return Reply(result=NOT_FOUND)
        return Reply(self.summaries.get(index, wire.summary_record(index, IN_PROGRESS, self.STARTED_MS)))


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return predicate()


def wait_asked(service, index, times):
    """How often the agent asked about `index`, once it did `times` times
    (bounded)."""
    wait_until(lambda: service.script.asked.get(index, 0) >= times)
    return service.script.asked.get(index, 0)


def quiet(service):
    """Whether the agent asks the service no summary for QUIET_S."""
    before = service.script.summary_requests()
    time.sleep(QUIET_S)
    return service.script.summary_requests() == before


@pytest.mark.parametrize("sink", ["trap", "inform"])
def test_checks_that_end_destroyed_or_lost(stack, receiver, sink):
    with agent_before_rogue(stack, HeldChecks(), extra_conf=receiver.sink_conf(sink)) as service:
        checks = service.script
        # a check in progress is asked about once per run, and nothing is sent
        create_and_go(stack, 7, "held.img")
        assert wait_asked(service, 7, 3) >= 3
        # ended: one notification with the service's values, then no more questions
        checks.end(7, INCOMPATIBLE, 4, 1, HeldChecks.STARTED_MS + 1234)
        got = receiver.wait_for(1, COMPLETED)
        assert len(got) == 1 and got[0].values() == expected_values(7, INCOMPATIBLE, 4, 1,
                                                                    HeldChecks.STARTED_MS + 1234)
        assert quiet(service)

        # destroyed in progress: nothing is sent, and the questions stop
        create_and_go(stack, 8, "held.img")
        assert wait_asked(service, 8, 2) >= 2
        assert stack.snmpset(f"{ENTRY}.8", "i", str(DESTROY)) == "noError"
        assert quiet(service)

        # lost by the service: "no such operation" ends the following, nothing is sent
        create_and_go(stack, 9, "held.img")
        assert wait_asked(service, 9, 2) >= 2
        checks.lose(9)
        assert wait_until(lambda: 9 in checks.answered_not_held)
        assert quiet(service)

        # a failed check with its end time, and one that is compatible, together
        for index in (10, 11):
            create_and_go(stack, index, "held.img")
        checks.end(10, FAILED, 0, 0, HeldChecks.STARTED_MS + 60_000)
        checks.end(11, COMPATIBLE, 0, 0, HeldChecks.STARTED_MS + 60_099)
        got = receiver.wait_for(3, COMPLETED)
        assert quiet(service)
        got = receiver.notifications(COMPLETED)
        assert [index_of(n) for n in got] == [7, 10, 11]
        assert got[1].values() == expected_values(10, FAILED, 0, 0, HeldChecks.STARTED_MS + 60_000)
        assert got[2].values() == expected_values(11, COMPATIBLE, 0, 0, HeldChecks.STARTED_MS + 60_099)


def test_notifications_off_send_nothing_and_ask_nothing(agent_arch, tmp_path, receiver):
    stack = Stack(tmp_path, platform_extra=PLATFORM + "module.notifications.enabled = 0\n")
    with agent_before_rogue(stack, HeldChecks(), extra_conf=receiver.sink_conf("trap")) as service:
        assert receiver.wait_for(1, None, timeout=10), "snmpd sent nothing to the receiver"
        create_and_go(stack, 7, "held.img")
        service.script.end(7, COMPATIBLE, 0, 0, HeldChecks.STARTED_MS + 5)
        time.sleep(QUIET_S)
        assert service.script.summary_requests() == 0
        assert receiver.notifications(COMPLETED) == []


def dlmod_status(stack):
    return parse(stack.snmp("snmpget", DLMOD_STATUS, check=True).stdout)[0][2]


@pytest.mark.parametrize("unload", ["dlmod unload", "SIGHUP"])
def test_an_unload_leaves_no_alarm_behind(stack, receiver, unload):
    """The module unloaded while it follows a check (a SET of its dlmodStatus,
    or snmpd's SIGHUP, which loads it anew): the alarm of the unloaded
    library is gone, since snmpd would call into unmapped code, and a module
    loaded again follows nothing but what it activates itself."""
    with agent_before_rogue(stack, HeldChecks(), extra_conf=receiver.sink_conf("trap")) as service:
        create_and_go(stack, 7, "held.img")
        assert wait_asked(service, 7, 2) >= 2
        if unload == "SIGHUP":
            stack.reload_agent()
        else:
            assert stack.snmpset(DLMOD_STATUS, "i", str(DLMOD_UNLOAD)) == "noError"
            assert dlmod_status(stack) == DLMOD_UNLOADED
        assert quiet(service)
        assert stack.agent.poll() is None, "snmpd died after the unload:\n" + stack.agent_log.text()[-4000:]
        if unload != "SIGHUP":
            assert stack.snmpset(DLMOD_STATUS, "i", str(DLMOD_LOAD)) == "noError"
            assert dlmod_status(stack) == DLMOD_LOADED
        service.script.end(7, COMPATIBLE, 0, 0, HeldChecks.STARTED_MS + 5)
        assert quiet(service)
        assert receiver.notifications(COMPLETED) == []
        create_and_go(stack, 8, "held.img")
        service.script.end(8, COMPATIBLE, 0, 0, HeldChecks.STARTED_MS + 7)
        assert [index_of(n) for n in receiver.wait_for(1, COMPLETED)] == [8]
        assert stack.agent.poll() is None
