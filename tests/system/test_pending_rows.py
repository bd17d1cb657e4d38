"""The agent's pending rows stay bounded: a flood of createAndWait rows stops
at the store's limit (module.pending_rows.max) with resourceUnavailable and
snmpd's memory stays flat after it, and rows that wait (not activated, or
kept after a destroy) are gone once module.pending_rows.max_age_s has
passed, while an activated row stays for its destroy. Rows kept only for a
later destroy (activated or destroyed) never keep a create out, so creates
are refused only by the service's own limits; an activation of a row whose
wait aged out is refused. Small test settings keep all of it fast. Requests are built byte for byte (snmp_ber) so that tens of
thousands take seconds."""
import time

import pytest

import stack as stack_module
from snmp_ber import RawAgent, integer, octets
from stack import (
    ACTIVE, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY, ENTRY, NAME, NOT_IN_SERVICE, SANITIZED, Stack, memory_kib)

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound


def history(stack):
    done = stack.read_history()
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def bounded(agent_arch, tmp_path, monkeypatch, request):
    """imagecheckd and snmpd with the platform settings given as the
    fixture's parameter, snmpd's output bounded, the sample images in
    flash:images/, and a raw SNMP socket."""
    monkeypatch.setattr(stack_module.OutputLog, "keep", 2000)
    s = Stack(tmp_path, platform_extra=request.param)
    agent = None
    try:
        s.start_daemon()
        s.start_agent("dontLogTCPWrappersConnects yes\n")
        s.copy_samples("compatible.img")
        agent = RawAgent(s.port, s.community)
        yield s, agent
    finally:
        if agent:
            agent.close()
        s.stop()


LIMIT = 200
FLOOD = 10000  # about 3.3 MB of rows on an agent without the limit


@pytest.mark.parametrize("bounded", [f"module.pending_rows.max = {LIMIT}\n"], indirect=True, ids=["limit"])
def test_create_and_wait_flood_stops_at_the_limit_and_memory_stays_flat(bounded):
    stack, agent = bounded
    answers = [agent.set([(f"{ENTRY}.{i}", integer(CREATE_AND_WAIT))]) for i in range(1, LIMIT + 1)]
    assert answers == [("noError", 0)] * LIMIT

    def flood(first, count):
        refused = 0
        for i in range(first, first + count):
            answer = agent.set([(f"{ENTRY}.{i}", integer(CREATE_AND_WAIT))])
            assert answer is not None, f"no answer to the create of {i}"
            refused += answer == ("resourceUnavailable", 1)
        return refused

    # a first stretch of refusals settles the agent's own buffers
    assert flood(LIMIT + 1, 2000) == 2000
    before = memory_kib(stack.agent.pid)
    refused = flood(LIMIT + 2001, FLOOD)
    after = memory_kib(stack.agent.pid)
    print(f"\nsnmpd VmRSS/RssAnon KiB before {before}, after {FLOOD} more creates {after}")
    assert refused == FLOOD, "every create beyond the limit is refused"
    if not SANITIZED:
        assert after[1] - before[1] < 1024, "the refused creates leave nothing behind"
    assert stack.agent.poll() is None

    lines = [l for l in history(stack).splitlines() if "the store holds its limit of 200 pending rows" in l]
    assert lines and "level=100" in lines[-1] and "SNMP_ERR_RESOURCEUNAVAILABLE" in lines[-1]
    # the rows already pending still serve, and a removed one makes room
    assert agent.set([(f"{NAME}.1", octets("flash:images/compatible.img"))]) == ("noError", 0)
    assert agent.set([(f"{ENTRY}.2", integer(CREATE_AND_WAIT))]) == ("inconsistentValue", 1)  # FREE removes it
    assert agent.set([(f"{ENTRY}.{LIMIT + 1}", integer(CREATE_AND_WAIT))]) == ("noError", 0)


AGE_LIMIT = 40


@pytest.mark.parametrize("bounded", [f"module.pending_rows.max = {AGE_LIMIT}\nmodule.pending_rows.max_age_s = 1\n"],
                         indirect=True, ids=["age"])
def test_rows_left_waiting_are_gone_after_their_time(bounded):
    stack, agent = bounded
    name = (f"{NAME}.5", octets("flash:images/compatible.img"))
    assert agent.set([(f"{ENTRY}.5", integer(CREATE_AND_WAIT)), name]) == ("noError", 0)
    for index in (6, 7):
        assert agent.set([(f"{ENTRY}.{index}", integer(CREATE_AND_GO)),
                          (f"{NAME}.{index}", octets("flash:images/compatible.img"))]) == ("noError", 0)
    assert agent.set([(f"{ENTRY}.7", integer(DESTROY))]) == ("noError", 0)
    # fill the store: rows 5, 6 and 7 are pending already (a create beyond
    # would drop the settled rows 6 and 7 to make room)
    filled = [agent.set([(f"{ENTRY}.{i}", integer(CREATE_AND_WAIT))]) for i in range(100, 100 + AGE_LIMIT - 3)]
    assert filled == [("noError", 0)] * (AGE_LIMIT - 3)

    time.sleep(1.5)
    # the waiting row is gone with its image name: a name write finds no row
    assert agent.set([name]) == ("noSuchName", 1)
    # the destroyed row and the flood's rows are gone: new creates are
    # accepted the first time, and the store has room again
    assert agent.set([(f"{ENTRY}.7", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    assert agent.set([(f"{ENTRY}.100", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    assert agent.set([(f"{ENTRY}.{100 + AGE_LIMIT}", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    # the activated row stayed: its destroy still reaches the service
    assert stack.service_holds(6)
    assert agent.set([(f"{ENTRY}.6", integer(DESTROY))]) == ("noError", 0)
    assert not stack.service_holds(6)
    assert "pending rows not activated within 1 s" in history(stack)


@pytest.mark.parametrize("bounded", ["module.pending_rows.max = 3\n"], indirect=True, ids=["limit3"])
def test_checks_never_destroyed_do_not_lock_creates_out(bounded):
    stack, agent = bounded
    for index in range(1, 51):
        assert agent.set([(f"{ENTRY}.{index}", integer(CREATE_AND_GO)),
                          (f"{NAME}.{index}", octets("flash:images/compatible.img"))]) == ("noError", 0), index
    assert agent.set([(f"{ENTRY}.51", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    assert agent.set([(f"{ENTRY}.52", integer(CREATE_AND_GO))]) == ("noError", 0)
    assert all(stack.service_holds(index) for index in (1, 25, 50, 52))
    # the most recent activated row is still there for its destroy
    assert agent.set([(f"{ENTRY}.50", integer(DESTROY))]) == ("noError", 0)
    assert not stack.service_holds(50)


SERVICE_MAX = 40
CYCLES = 600  # creates, each destroyed at once: far more than module.pending_rows.max in far less than max_age_s


@pytest.mark.parametrize("bounded", ["module.pending_rows.max = 20\n"], indirect=True, ids=["limit20"])
def test_creates_at_a_sustained_rate_are_refused_only_by_the_service(bounded):
    stack, agent = bounded
    stack.stop_daemon()
    stack.daemon_conf.write_text(stack.daemon_conf.read_text() + f"max_operations = {SERVICE_MAX}\n")
    stack.start_daemon()
    started = time.monotonic()
    for index in range(1000, 1000 + CYCLES):
        assert agent.set([(f"{ENTRY}.{index}", integer(CREATE_AND_GO))]) == ("noError", 0), index
        assert agent.set([(f"{ENTRY}.{index}", integer(DESTROY))]) == ("noError", 0), index
    rate = CYCLES / (time.monotonic() - started)
    print(f"\n{CYCLES} creates and destroys at {rate:.0f} creates a second")
    # without destroys the service's own limit is what refuses (genErr), never the agent's store
    answers = [agent.set([(f"{ENTRY}.{index}", integer(CREATE_AND_GO))]) for index in range(5000, 5000 + 2 * SERVICE_MAX)]
    assert answers == [("noError", 0)] * SERVICE_MAX + [("genErr", 1)] * SERVICE_MAX
    assert "operation limit reached" in stack.daemon_log.text()


@pytest.mark.parametrize("bounded", ["module.pending_rows.max_age_s = 1\n"], indirect=True, ids=["age1"])
def test_an_activation_after_its_wait_aged_out_is_refused_and_nothing_is_sent(bounded):
    stack, agent = bounded
    assert agent.set([(f"{ENTRY}.9", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    assert agent.set([(f"{NAME}.9", octets("flash:images/compatible.img"))]) == ("noError", 0)
    time.sleep(1.5)
    for value in (ACTIVE, NOT_IN_SERVICE, ACTIVE):
        assert agent.set([(f"{ENTRY}.9", integer(value))]) == ("inconsistentValue", 1), value
    assert not stack.service_holds(9), "an operation without the manager's image name"
    assert "operation 9:" not in stack.daemon_log.text()
    assert "was dropped, not activated within its time" in history(stack)
    # a new create of the index starts afresh
    assert agent.set([(f"{ENTRY}.9", integer(CREATE_AND_WAIT))]) == ("noError", 0)
    assert agent.set([(f"{NAME}.9", octets("flash:images/compatible.img")), (f"{ENTRY}.9", integer(ACTIVE))]) == (
        "noError", 0)
    assert stack.service_holds(9)
