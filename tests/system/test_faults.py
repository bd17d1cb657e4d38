"""Faults of the whole system, through the real agent: imagecheckd killed in
the middle of a walk, stopped, slow or answering with crafted replies
(rogue_service.py), the module unloaded and loaded again while rows are
pending, and images that change while they are checked.

In every case the agent answers within its bound and stays alive; a read
that the service did not answer is answered genErr (the request fails as a
whole), never as the end of a table. Bounds
here only tell an answer from a hang: the channel's bound is BOUND_MS, and
each SNMP request may take one channel call per variable (a GETNEXT that
finds nothing steps through all seven columns, one call each), so clients
wait a generous multiple of it before calling the agent hung. After a call
that timed out the channel refuses calls at once until its probe interval
PROBE_MS has passed; tests that go on after a timeout wait that long.
"""
import os
import shutil
import signal
import struct
import subprocess
import threading
import time

import pytest

import cmi_frame
import wire
from rogue_service import (Close, NOT_FOUND, Reply, Silence, Table, op_record_raw,
                           results_record_raw)
from snmpout import generr, parse, set_error
from stack import (
    CAP_REQ, COMPATIBLE, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY, ENTRY, FAILED, INCOMPATIBLE, NAME, OP_COLUMN,
    REG_OID, RESULTS_COLUMN, SAMPLES, SANITIZED, STATUS, Stack, agent_before_rogue, client_env)

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

BOUND_MS = 300
PROBE_MS = 200
PROBE_S = PROBE_MS / 1000 + 0.05
# Seconds a client waits for one response: well above seven channel bounds.
HANG_S = 12
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
DLMOD_STATUS = "1.3.6.1.4.1.2021.13.14.2.1.5"  # + .N: load(4), unload(5); reads loaded(1), unloaded(2)

# What each sample image leaves in the results table: {(feature, cap): capReq}
FINDINGS = {
    COMPATIBLE: {},
    INCOMPATIBLE: {(1001, 2): 2, (1002, 3): 1, (1004, 2): 1, (1005, 1): 1, (1005, 2): 2},
    FAILED: {(1, 1): 3},
}
IMAGES = ("compatible.img", "incompatible.img", "malformed.img")


# -- helpers

def ask(stack, tool, *args, wait=HANG_S):
    """A net-snmp tool against the agent, waiting `wait` seconds for each
    response (no retries); the process itself is bounded as well."""
    return stack.snmp(tool, *args, wait=wait)


def failed(done):
    """The agent answered genErr: the read was not answered by the service."""
    text = done.stdout + done.stderr
    return answered(done) and generr(text)


def answered(done):
    """The agent answered (a value, an exception value or an error-status),
    as opposed to the client giving up on it."""
    return "Timeout" not in done.stderr and (done.stdout.strip() or "Reason:" in done.stdout + done.stderr)


def assert_alive(stack):
    assert stack.agent.poll() is None, "snmpd ended:\n" + stack.agent_log.text()[-4000:]
    done = ask(stack, "snmpget", SYS_UPTIME)
    assert done.returncode == 0 and "Timeticks" in done.stdout, done.stdout + done.stderr


def snmpset(stack, *varbinds):
    done = ask(stack, "snmpset", *varbinds)
    assert "Reason:" in done.stdout + done.stderr or done.returncode == 0, done.stdout + done.stderr
    return set_error(done)


def create(stack, index, image):
    return snmpset(stack, f"{ENTRY}.{index}", "i", str(CREATE_AND_GO), f"{NAME}.{index}", "s",
                   f"flash:images/{image}")


def values(done):
    """[(oid, value)] of the typed values a tool printed (no exception values);
    `done` is a finished process or its output."""
    text = done if isinstance(done, str) else done.stdout
    return [(oid, value) for oid, typ, value in parse(text) if typ != "EXCEPTION"]


def agent_findings(stack, index):
    done = ask(stack, "snmpwalk", f"{CAP_REQ}.{index}")
    assert done.returncode == 0, done.stderr
    out = {}
    for oid, value in values(done):
        feature, cap = map(int, oid.split(".")[-2:])
        out[(feature, cap)] = value
    return out


# The request channel's transports; the tests of a service that dies, stops
# or restarts run over each, the shared region also with its spinning off
# ("shm-nospin": channel.spin_us = 0 on both sides).
TRANSPORTS = ["shm", "shm-nospin", "socket"]


def open_stack(tmp_path, daemon=True, transport="shm", bound_ms=BOUND_MS):
    spin_us = 0 if transport == "shm-nospin" else None
    transport = transport.removesuffix("-nospin")
    stack = Stack(tmp_path, channel_timeout_ms=bound_ms, spin_us=spin_us,
                  platform_extra=f"channel.probe_interval_ms = {PROBE_MS}\nchannel.transport = {transport}\n")
    if daemon:
        stack.start_daemon()
    stack.copy_samples(*IMAGES)
    return stack


@pytest.fixture
def system(agent_arch, tmp_path, request):
    """imagecheckd and snmpd with the module, channel bound BOUND_MS, over the
    transport of the test's `transport` parameter (default shm)."""
    stack = open_stack(tmp_path, transport=getattr(request, "param", "shm"))
    try:
        stack.start_agent()
        yield stack
    finally:
        if stack.daemon and stack.daemon.poll() is None:
            os.kill(stack.daemon.pid, signal.SIGCONT)  # a stopped daemon cannot act on SIGTERM
        stack.stop()


@pytest.fixture
def rogue(agent_arch, tmp_path):
    """snmpd with the module in front of a RogueService (no imagecheckd)."""
    stack = open_stack(tmp_path, daemon=False)
    with agent_before_rogue(stack) as service:
        yield stack, service


# -- imagecheckd killed

@pytest.mark.parametrize("system", TRANSPORTS, indirect=True)
def test_killed_between_getnexts_of_a_walk_ends_it_and_a_restart_is_reached(system):
    stack = system
    for index, image in [(1, "compatible.img"), (2, "incompatible.img"), (3, "malformed.img")]:
        assert create(stack, index, image) == "noError"
        stack.wait_final(index, wait=HANG_S)
    steps = []
    at = STATUS
    for _ in range(2):
        done = ask(stack, "snmpgetnext", at)
        ((at, _, value),) = parse(done.stdout)
        steps.append((at, value))
    assert steps == [(f"{STATUS}.1", COMPATIBLE), (f"{STATUS}.2", INCOMPATIBLE)]

    stack.kill_daemon()
    for start in (at, f"{CAP_REQ}.2.1001.2"):
        done = ask(stack, "snmpgetnext", start)
        assert failed(done), f"the walk did not end with an error at the kill: {done.stdout + done.stderr}"
        assert values(done) == []
    done = ask(stack, "snmpbulkwalk", REG_OID)
    assert done.returncode != 0 and failed(done) and values(done) == [], done.stdout + done.stderr
    assert_alive(stack)

    stack.start_daemon()  # same socket; the agent is not restarted
    assert create(stack, 10, "incompatible.img") == "noError"
    assert stack.wait_final(10, wait=HANG_S) == INCOMPATIBLE
    assert agent_findings(stack, 10) == FINDINGS[INCOMPATIBLE]
    done = ask(stack, "snmpwalk", STATUS)
    assert values(done) == [(f"{STATUS}.1", COMPATIBLE), (f"{STATUS}.2", INCOMPATIBLE), (f"{STATUS}.3", FAILED),
                            (f"{STATUS}.10", INCOMPATIBLE)], "the killed service's operations are kept"


@pytest.mark.parametrize("system", TRANSPORTS, indirect=True)
def test_killed_during_a_long_bulk_walk(system):
    stack = system
    image = stack.flash / "images" / "incompatible.img"
    for index in range(1, 401):
        assert stack.service_add(index, image) == 0
    # 400 checks queued at once: on a busy machine the last ends long after
    # the first, so the bound is for all of them together.
    deadline = time.monotonic() + 300
    for index in range(1, 401):
        stack.wait_service_final(index, timeout=max(1.0, deadline - time.monotonic()))
    full = [f"{RESULTS_COLUMN}.{column}.{index}.{f}.{c}" for column in (3, 4, 5, 6) for index in range(1, 401)
            for f, c in sorted(FINDINGS[INCOMPATIBLE])]

    # one value per response: thousands of requests, so the kill lands mid-walk
    walk = subprocess.Popen(["stdbuf", "-oL", "snmpbulkwalk", "-v2c", "-c", stack.community, "-On", "-r", "0",
                             "-t", str(HANG_S), "-Cr1", f"udp:127.0.0.1:{stack.port}", f"{REG_OID}.1.1.2"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=client_env(stack.tmp))
    try:
        first = walk.stdout.readline()
        assert first.startswith("." + full[0] + " "), first
        stack.kill_daemon()
        rest, errors = walk.communicate(timeout=HANG_S * 4)
    finally:
        if walk.poll() is None:
            walk.kill()
            walk.wait(5)
    assert walk.returncode != 0 and generr(rest + errors), "the walk cut by the kill did not end with an error"
    walked = [oid for oid, _ in values(first + rest)]
    assert 0 < len(walked) < len(full), "the walk was not cut by the kill"
    assert walked == full[:len(walked)], "every value before the kill in order, nothing after it"
    assert_alive(stack)

    stack.start_daemon()
    assert create(stack, 500, "compatible.img") == "noError"
    assert stack.wait_final(500, wait=HANG_S) == COMPATIBLE


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_service_killed_mid_call_is_noticed_at_once_and_a_restart_is_reached(agent_arch, tmp_path, transport):
    """A read is waiting for its reply when imagecheckd is killed (it was
    stopped, so the read was sent and not answered): the agent learns at
    once that no answer will come, long before the channel's bound."""
    bound_s = 8
    stack = open_stack(tmp_path, transport=transport, bound_ms=bound_s * 1000)
    try:
        stack.start_agent()
        assert create(stack, 1, "compatible.img") == "noError"  # the agent's connection is open
        stack.wait_final(1, wait=HANG_S)
        os.kill(stack.daemon.pid, signal.SIGSTOP)
        outcome = {}

        def read():
            outcome["done"] = ask(stack, "snmpget", f"{NAME}.1", wait=bound_s * 3)
            outcome["at"] = time.monotonic()
        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.5)  # the read is in flight, waiting for the stopped service
        assert reader.is_alive(), "the read did not wait for the stopped service"
        stack.kill_daemon()
        killed_at = time.monotonic()
        reader.join(bound_s * 3)
        assert failed(outcome["done"]), outcome["done"].stdout + outcome["done"].stderr
        assert outcome["at"] - killed_at < bound_s / 2, "the death of the service was noticed only at the bound"
        stack.start_daemon()
        done = ask(stack, "snmpget", f"{STATUS}.1")
        assert [v for _, _, v in parse(done.stdout)] == [COMPATIBLE], done.stdout
        assert_alive(stack)
    finally:
        if stack.daemon and stack.daemon.poll() is None:
            os.kill(stack.daemon.pid, signal.SIGCONT)
        stack.stop()


# -- imagecheckd stopped (SIGSTOP)

@pytest.mark.parametrize("system", TRANSPORTS, indirect=True)
def test_stopped_service_bounds_each_request_and_nothing_stale_follows(system):
    stack = system
    for index, image in [(1, "compatible.img"), (2, "incompatible.img")]:
        assert create(stack, index, image) == "noError"
        stack.wait_final(index, wait=HANG_S)
    os.kill(stack.daemon.pid, signal.SIGSTOP)
    try:
        # changes first, while the service's listen queue has room: the ADD
        # of 3 and the DELETE of 1 (sent as the probe once the probe
        # interval has passed) reach its socket, but no answer comes
        assert snmpset(stack, f"{ENTRY}.3", "i", str(CREATE_AND_GO), f"{NAME}.3", "s",
                       "flash:images/compatible.img") == "genErr"
        time.sleep(PROBE_S)
        assert snmpset(stack, f"{ENTRY}.1", "i", str(DESTROY)) == "genErr"

        # a read of the subtree, and beside it a second manager's read of
        # another subtree, which the agent answers once the first is done
        results = {}

        def read(key, *args):
            results[key] = ask(stack, *args)
        readers = [threading.Thread(target=read, args=("name", "snmpget", f"{NAME}.1")),
                   threading.Thread(target=read, args=("uptime", "snmpget", SYS_UPTIME))]
        readers[0].start()
        time.sleep(0.05)
        readers[1].start()
        for reader in readers:
            reader.join(HANG_S * 4)
        assert failed(results["name"]), results["name"].stdout + results["name"].stderr
        assert "Timeticks" in results["uptime"].stdout, results["uptime"].stderr

        done = ask(stack, "snmpwalk", OP_COLUMN)
        assert done.returncode != 0 and failed(done) and values(done) == [], done.stdout + done.stderr
        assert stack.agent.poll() is None
    finally:
        os.kill(stack.daemon.pid, signal.SIGCONT)

    # The first read of the SET waited out the bound and opened the
    # channel's breaker, so its ADD was refused at once (genErr) and never
    # sent; the destroy's read went as the probe and waited too. What waited
    # in the service's queue is read only now, after each caller's deadline,
    # and dropped: 3 was never added, 1 never deleted.
    assert stack.daemon_log.wait_for(lambda line: "dropped request 7977/" in line), stack.daemon_log.text()
    assert stack.service_record(3) is None, "an ADD whose caller was told genErr was carried out"
    assert stack.service_record(1)["status"] == COMPATIBLE, "a DELETE whose caller was told genErr was carried out"
    assert "operation 3: ADD" not in stack.daemon_log.text()

    # the agent takes none of the late replies for the next requests (the
    # first of which may still be refused, until the probe interval is over)
    time.sleep(PROBE_S)
    for _ in range(3):
        done = ask(stack, "snmpget", f"{NAME}.2", f"{STATUS}.2", f"{STATUS}.1")
        assert [v for _, _, v in parse(done.stdout)] == [
            str(stack.flash / "images/incompatible.img"), INCOMPATIBLE, COMPATIBLE], done.stdout
    # and the manager's next try of the same changes works as usual
    assert create(stack, 3, "compatible.img") == "noError"
    assert stack.wait_final(3, wait=HANG_S) == COMPATIBLE
    # (the failed destroy took the agent's pending row of 1 with it:
    # createAndWait gives it one again, then destroy)
    assert snmpset(stack, f"{ENTRY}.1", "i", str(CREATE_AND_WAIT)) == "noError"
    assert snmpset(stack, f"{ENTRY}.1", "i", str(DESTROY)) == "noError"
    assert stack.service_record(1) is None
    assert_alive(stack)


@pytest.mark.parametrize("system", ["socket"], indirect=True)
def test_add_that_waited_past_its_deadline_at_a_stalled_service_is_not_carried_out(system):
    """The service answers the two reads of a createAndGo SET and then
    stalls (strace holds its next receive for a while, as a stop or a
    starved scheduler would): the ADD waits in its queue past the agent's
    bound, the manager gets genErr, and when the service reads the ADD it
    drops it instead of holding the operation. (Over the socket, whose
    receives strace can hold; a request of a shared region that is read
    after its deadline is dropped by the same check, as the stopped service
    shows for both transports.)"""
    stack = system
    assert shutil.which("strace"), "strace is missing (scripts/debian-packages.txt)"
    assert ask(stack, "snmpget", f"{STATUS}.3").returncode == 0  # the agent's connection is open
    stall_us = 3 * BOUND_MS * 1000
    tracer = subprocess.Popen(["strace", "-o", "/dev/null", "-e", "trace=recvmsg", "-e",
                               f"inject=recvmsg:delay_enter={stall_us}:when=3", "-p", str(stack.daemon.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        attached = tracer.stderr.readline()
        if "attached" not in attached:
            pytest.skip(f"strace cannot trace imagecheckd here: {attached.strip()}")
        assert create(stack, 3, "compatible.img") == "genErr"
        assert stack.daemon_log.wait_for(lambda line: "dropped request 7977/3" in line), stack.daemon_log.text()
    finally:
        tracer.terminate()
        tracer.wait(10)
    assert stack.service_record(3) is None, "an ADD whose caller was told genErr was carried out"
    assert "operation 3: ADD" not in stack.daemon_log.text()
    time.sleep(PROBE_S)
    assert create(stack, 3, "compatible.img") == "noError"
    assert stack.wait_final(3, wait=HANG_S) == COMPATIBLE
    assert_alive(stack)


# -- a slow service

def test_slow_replies_below_and_above_the_bound(rogue):
    stack, service = rogue
    table = Table(ops={i: op_record_raw(i, COMPATIBLE, f"/img/{i}") for i in (4, 5, 6)})
    delays = {4: 0.3 * BOUND_MS / 1000, 5: 1.2 * BOUND_MS / 1000, 6: 0.5 * BOUND_MS / 1000}

    def slow(request):
        reply = table(request)
        (index,) = struct.unpack_from(">I", request.payload, 0)
        reply.delay = delays.get(index, 0.0)
        return reply
    service.script = slow

    done = ask(stack, "snmpget", f"{NAME}.4")
    assert values(done) == [(f"{NAME}.4", "/img/4")], "a reply within the bound is taken"
    for _ in range(3):
        done = ask(stack, "snmpget", f"{NAME}.5")
        assert failed(done), "a reply past the bound is given up on, and the read fails"
        # the late reply of 5 arrives on the connection the agent gave up;
        # the next request goes once the probe interval is over
        time.sleep(PROBE_S)
        done = ask(stack, "snmpget", f"{NAME}.6")
        assert values(done) == [(f"{NAME}.6", "/img/6")], done.stdout
    # answers inside the bound, however slow, are never refused
    for _ in range(5):
        done = ask(stack, "snmpget", f"{NAME}.4", f"{NAME}.6", f"{NAME}.4")
        assert values(done) == [(f"{NAME}.4", "/img/4"), (f"{NAME}.6", "/img/6"), (f"{NAME}.4", "/img/4")]
    assert_alive(stack)


# -- crafted replies

NAME_255 = b"N" * 255
WELL = op_record_raw(5, COMPATIBLE, b"/img/five", entry_status=CREATE_AND_GO)
FIVE = (f"{NAME}.5", "/img/five")


def op_get(actions):
    """Answers reads of operation 5 with `actions`; everything else well."""
    table = Table(ops={5: WELL})

    def script(request):
        if request.opcode == wire.OP_CODE and request.msg_type == wire.MSG_GET:
            return actions(request) if callable(actions) else actions
        return table(request)
    return script


def stray(n):
    return lambda request: [Reply(WELL, sequence=request.sequence + 1000 + k) for k in range(n)] + [Reply(WELL)]


GENERR, NO_SUCH_INSTANCE = "genErr", "noSuchInstance"
CRAFTED_OP_REPLIES = [
    # (name, actions for a GET of operation 5, what the agent answers for its image name: a value, genErr
    # for a read that failed, noSuchInstance for the service's "no such row")
    ("empty payload", Reply(b""), GENERR),
    ("record and more", Reply(WELL + b"\xff" * 1000), FIVE),
    ("largest payload", Reply(WELL + b"\xff" * (cmi_frame.MAX_PAYLOAD - wire.OP_SIZE)), FIVE),
    ("payload past the frame limit", Reply(WELL + b"\xff" * cmi_frame.MAX_PAYLOAD), GENERR),
    ("length field beyond the datagram", Reply(WELL, payload_length=wire.OP_SIZE + 1), GENERR),
    ("length field short of the datagram", Reply(WELL, payload_length=wire.OP_SIZE - 1), GENERR),
    ("wrong magic", Reply(WELL, magic=0x12345678), GENERR),
    ("a request instead of a reply", Reply(WELL, kind=cmi_frame.KIND_REQUEST), GENERR),
    ("half a header", Reply(frame=cmi_frame.build_frame(wire.OP_CODE, 1)[:26]), GENERR),
    ("service result with a payload", Reply(WELL, result=NOT_FOUND), NO_SUCH_INSTANCE),
    ("hang-up", Close(), GENERR),
    ("no reply", Silence(), GENERR),
    ("3 stray replies first", stray(3), FIVE),
    ("17 stray replies first", stray(17), GENERR),
]


@pytest.mark.parametrize("case", CRAFTED_OP_REPLIES, ids=[c[0] for c in CRAFTED_OP_REPLIES])
def test_crafted_operation_replies(rogue, case):
    stack, service = rogue
    _, actions, expected = case
    service.script = op_get(actions)
    done = ask(stack, "snmpget", f"{NAME}.5")
    assert answered(done), done.stderr
    if expected == GENERR:
        assert failed(done), done.stdout + done.stderr
    elif expected == NO_SUCH_INSTANCE:
        assert "No Such Instance" in done.stdout, done.stdout
    else:
        assert values(done) == [expected], done.stdout
    assert_alive(stack)
    # the agent is back to normal with the next well-formed reply (after the
    # probe interval, when the case was a timeout)
    service.script = op_get(Reply(WELL))
    time.sleep(PROBE_S)
    assert values(ask(stack, "snmpget", f"{NAME}.5")) == [FIVE]


@pytest.mark.parametrize("reply_length", [0, 4, 8, 100, 271])
def test_short_operation_replies(rogue, reply_length):
    """A short reply overwrites only its own length of the reply record; the
    agent answers within its bound whatever the rest holds."""
    stack, service = rogue
    service.script = op_get(Reply(WELL))
    assert values(ask(stack, "snmpget", f"{NAME}.5")) == [FIVE]
    service.script = op_get(Reply(WELL[:reply_length]))
    done = ask(stack, "snmpget", f"{NAME}.5", f"{STATUS}.5", f"{ENTRY}.5")
    if reply_length == 0:  # no reply payload at all: a read that failed
        assert failed(done), done.stdout + done.stderr
    else:
        assert answered(done) and len(parse(done.stdout)) == 3, done.stdout + done.stderr
    for oid, typ, value in parse(done.stdout):
        if oid.startswith(NAME):
            assert typ == "EXCEPTION" or len(value) <= 255
    assert_alive(stack)


def test_image_name_filling_its_field_without_nul(rogue):
    stack, service = rogue
    # filler and entryStatus right behind the name are not text
    service.script = Table(ops={5: op_record_raw(5, COMPATIBLE, NAME_255, entry_status=CREATE_AND_GO,
                                                 filler=ord("Z"))})
    done = ask(stack, "snmpget", f"{NAME}.5", f"{STATUS}.5", f"{ENTRY}.5")
    assert [v for _, _, v in parse(done.stdout)] == [NAME_255.decode(), COMPATIBLE, CREATE_AND_GO]
    done = ask(stack, "snmpwalk", OP_COLUMN)
    assert values(done) == [(f"{NAME}.5", NAME_255.decode()), (f"{STATUS}.5", COMPATIBLE),
                            (f"{ENTRY}.5", CREATE_AND_GO)]
    assert_alive(stack)


UNKNOWN_FEATURE = 4242  # not in the service-name registry: featureName comes from the record
FULL_TEXTS = dict(feature_name=b"F" * 255, cap_text=b"C" * 255, cap_req=2, descr=b"D" * 255, detail=b"E" * 512,
                  gap=b"gg", last=b"X")


def results_instance(column):
    return f"{RESULTS_COLUMN}.{column}.5.{UNKNOWN_FEATURE}.1"


def test_result_texts_filling_their_fields_without_nul(rogue):
    stack, service = rogue
    record = results_record_raw(5, UNKNOWN_FEATURE, 1, **FULL_TEXTS)
    service.script = Table(findings={(5, UNKNOWN_FEATURE, 1): record})
    expected = ["F" * 255, "C" * 255, 2, ("D" * 255 + ". " + "E" * 512)[:511]]
    done = ask(stack, "snmpget", *[results_instance(c) for c in (3, 4, 5, 6)])
    assert [v for _, _, v in parse(done.stdout)] == expected
    done = ask(stack, "snmpbulkwalk", f"{REG_OID}.1.1.2")
    assert done.returncode == 0, done.stderr
    assert [v for _, v in values(done)] == expected
    assert_alive(stack)


@pytest.mark.parametrize("reply", [
    pytest.param(lambda r: r[:12], id="key only"),
    pytest.param(lambda r: r[:600], id="cut in the description"),
    pytest.param(lambda r: r + b"\xff" * 5000, id="record and more"),
    pytest.param(lambda r: b"", id="empty"),
])
def test_odd_length_results_replies(rogue, reply):
    stack, service = rogue
    record = results_record_raw(5, UNKNOWN_FEATURE, 1, **FULL_TEXTS)
    service.script = Table(findings={(5, UNKNOWN_FEATURE, 1): record})
    assert ask(stack, "snmpget", results_instance(4)).returncode == 0

    service.script = lambda request: Reply(reply(record)) if request.opcode == wire.RESULTS_CODE else Reply(
        result=NOT_FOUND)
    done = ask(stack, "snmpget", *[results_instance(c) for c in (3, 4, 5, 6)])
    if not reply(record):  # no reply payload at all: a read that failed
        assert failed(done), done.stdout + done.stderr
    else:
        assert answered(done) and len(parse(done.stdout)) == 4, done.stdout + done.stderr
    limits = {3: 255, 4: 255, 6: 511}
    for oid, typ, value in parse(done.stdout):
        column = int(oid[len(RESULTS_COLUMN) + 1:].split(".")[0])
        if typ == "STRING":
            assert len(value) <= limits[column], (oid, len(value))
    assert_alive(stack)


def test_exact_read_answered_with_another_index(rogue):
    """A service that answers a GET of 5 with the record of 9: the agent
    answers it (under the instance the service named) and goes on."""
    stack, service = rogue
    service.script = lambda request: Reply(op_record_raw(9, COMPATIBLE, b"/img/nine"))
    done = ask(stack, "snmpget", f"{NAME}.5")
    assert answered(done), done.stderr
    assert_alive(stack)


def test_read_next_that_does_not_advance(rogue):
    """A service whose read-next always answers the same row: each GETNEXT
    is still one bounded exchange, and the managers' walks stop."""
    stack, service = rogue
    record = results_record_raw(1, UNKNOWN_FEATURE, 1, **FULL_TEXTS)
    service.script = lambda request: Reply(record if request.opcode == wire.RESULTS_CODE else
                                           op_record_raw(1, COMPATIBLE, b"/img/one"))
    for tool in ("snmpwalk", "snmpbulkwalk"):
        done = ask(stack, tool, REG_OID)
        assert answered(done), done.stderr
    assert_alive(stack)


# -- the module unloaded and loaded again

def dlmod_index(stack):
    done = ask(stack, "snmpwalk", "1.3.6.1.4.1.2021.13.14.2.1.2")
    (index,) = [oid.rsplit(".", 1)[1] for oid, value in values(done) if value == "image_check"]
    return index


def dlmod_status(stack, n):
    ((_, _, status),) = parse(ask(stack, "snmpget", f"{DLMOD_STATUS}.{n}").stdout)
    return status


def agent_fds(stack):
    return len(os.listdir(f"/proc/{stack.agent.pid}/fd"))


def test_unload_while_rows_are_pending_then_load_again(system):
    stack = system
    n = dlmod_index(stack)
    # pending rows of every kind: waiting, waiting with a name, activated
    # (held by the service too), destroyed
    assert snmpset(stack, f"{ENTRY}.11", "i", str(CREATE_AND_WAIT)) == "noError"
    assert snmpset(stack, f"{ENTRY}.12", "i", str(CREATE_AND_WAIT)) == "noError"
    assert snmpset(stack, f"{NAME}.12", "s", "flash:images/compatible.img") == "noError"
    assert create(stack, 13, "incompatible.img") == "noError"
    assert create(stack, 14, "compatible.img") == "noError"
    assert snmpset(stack, f"{ENTRY}.14", "i", str(DESTROY)) == "noError"
    assert stack.wait_final(13, wait=HANG_S) == INCOMPATIBLE

    assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "5") == "noError"
    assert dlmod_status(stack, n) == 2  # unloaded
    done = ask(stack, "snmpget", f"{STATUS}.13", f"{NAME}.11")
    assert done.stdout.count("No Such Object") == 2, done.stdout
    assert values(ask(stack, "snmpbulkwalk", REG_OID)) == []
    assert snmpset(stack, f"{ENTRY}.15", "i", str(CREATE_AND_GO)) != "noError"
    assert_alive(stack)
    assert stack.service_record(13)["status"] == INCOMPATIBLE, "the service keeps what it accepted"

    assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "4") == "noError"
    assert dlmod_status(stack, n) == 1  # loaded
    assert stack.wait_final(13, wait=HANG_S) == INCOMPATIBLE
    assert agent_findings(stack, 13) == FINDINGS[INCOMPATIBLE]
    # the loaded module starts with an empty pending row store: the rows
    # made before are gone, none of them is refused as a duplicate
    for index in (11, 12, 14):
        assert snmpset(stack, f"{ENTRY}.{index}", "i", str(CREATE_AND_WAIT)) == "noError"
    assert snmpset(stack, f"{NAME}.12", "s", "flash:images/malformed.img") == "noError"
    assert snmpset(stack, f"{ENTRY}.12", "i", "1") == "noError"
    assert stack.wait_final(12, wait=HANG_S) == FAILED
    assert snmpset(stack, f"{ENTRY}.13", "i", str(CREATE_AND_WAIT)) == "noError"
    assert snmpset(stack, f"{ENTRY}.13", "i", str(DESTROY)) == "noError"
    assert stack.service_record(13) is None
    assert_alive(stack)


def test_history_lines_stay_printable_after_the_module_is_unloaded_and_loaded_again(system):
    """The history keeps a line as its format and argument values; the format
    lives in the history file, not in the module, so the lines recorded before
    an unload print with their text after it, and after the next load."""
    stack = system
    n = dlmod_index(stack)
    ask(stack, "snmpget", f"{STATUS}.7")
    assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "5") == "noError"
    assert dlmod_status(stack, n) == 2  # unloaded: the module's and libosc's memory are gone
    texts = stack.history_texts()
    assert r"101 Entering header_vorlanImageCheckOpEntry with index=7" in texts

    assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "4") == "noError"
    assert dlmod_status(stack, n) == 1
    ask(stack, "snmpget", f"{STATUS}.8")
    texts = stack.history_texts()
    entering = [t for t in texts if t.startswith("101 Entering header_vorlanImageCheckOpEntry")]
    assert entering[0] == r"101 Entering header_vorlanImageCheckOpEntry with index=7"
    assert entering[-1] == r"101 Entering header_vorlanImageCheckOpEntry with index=8"


RELOADS = 10
REGION = "/memfd:cmi-region"


def history_files_open(stack):
    fd_dir = f"/proc/{stack.agent.pid}/fd"
    return sum(os.readlink(f"{fd_dir}/{fd}") == str(stack.history) for fd in os.listdir(fd_dir))


def test_repeated_unload_and_load_keeps_no_connection_and_no_history_file(system):
    """Each unload takes the module's channel connection and its trace
    history file with it; a pending row made before each unload is all
    that an unload leaves behind (the store is not emptied on unload)."""
    stack = system
    n = dlmod_index(stack)
    assert create(stack, 1, "compatible.img") == "noError"  # opens the connection and the history
    fds, history, regions = agent_fds(stack), history_files_open(stack), stack.agent_mappings(REGION)
    assert history == 1 and regions == 1
    for k in range(RELOADS):
        assert snmpset(stack, f"{ENTRY}.{100 + k}", "i", str(CREATE_AND_WAIT)) == "noError"
        assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "5") == "noError"
        assert snmpset(stack, f"{DLMOD_STATUS}.{n}", "i", "4") == "noError"
        assert stack.wait_final(1, wait=HANG_S) == COMPATIBLE
    assert agent_fds(stack) == fds, "an unload closes the module's channel connection"
    assert history_files_open(stack) == history, "an unload closes the trace history"
    assert stack.agent_mappings(REGION) == regions, "an unload unmaps the channel's shared region"
    assert_alive(stack)


SIGHUP_RELOADS = 30
# snmpd's own memory grows by a few KiB at each reload, with or without the
# module (about 4.5 KiB on Debian 12); a region left mapped by each reload
# adds its touched pages (about 16 KiB), all of them shared memory.
RSS_SLACK_KIB_PER_RELOAD = 8
SHMEM_SLACK_KIB = 16


def test_reloads_on_sighup_leave_no_region_connection_or_memory_behind(system):
    """snmpd's reload (SIGHUP) unloads the module with the platform library
    that holds the channel client: each unload unmaps the connection's
    shared region and closes its socket, so N reloads, each followed by a
    read through the channel, leave snmpd as the first one did."""
    stack = system

    def reload_and_read():
        stack.reload_agent()
        done = ask(stack, "snmpget", f"{STATUS}.1")  # a channel call: connection and region anew
        assert answered(done), done.stdout + done.stderr

    reload_and_read()
    regions, fds, (rss, shmem) = stack.agent_mappings(REGION), stack.agent_fds(), stack.agent_memory_kib()
    assert regions == 1, "the read goes through a shared region"
    for k in range(SIGHUP_RELOADS):
        reload_and_read()
        assert stack.agent_mappings(REGION) == regions, f"reload {k + 2} left a shared region mapped"
        assert stack.agent_fds() == fds, f"reload {k + 2} left a descriptor open"
    rss_after, shmem_after = stack.agent_memory_kib()
    assert shmem_after - shmem <= SHMEM_SLACK_KIB, f"shared memory {shmem} -> {shmem_after} KiB"
    if not SANITIZED:
        assert rss_after - rss <= RSS_SLACK_KIB_PER_RELOAD * SIGHUP_RELOADS, f"RSS {rss} -> {rss_after} KiB"
    assert_alive(stack)


# -- images that change while they are checked

COMPATIBLE_BYTES = (SAMPLES / "images" / "compatible.img").read_bytes()
INCOMPATIBLE_BYTES = (SAMPLES / "images" / "incompatible.img").read_bytes()


def mutate(path, how):
    """One change of the image at `path` (which may be missing)."""
    if how == "replace":  # an atomic switch to the other image
        path.with_suffix(".new").write_bytes(INCOMPATIBLE_BYTES)
        os.replace(path.with_suffix(".new"), path)
    elif how == "rewrite":  # truncated, then written anew in two parts
        with open(path, "wb") as out:
            out.write(INCOMPATIBLE_BYTES[:100])
            out.flush()
            out.write(INCOMPATIBLE_BYTES[100:])
    elif how == "truncate" and path.exists():
        os.truncate(path, 0)
    elif how == "halve" and path.exists():
        os.truncate(path, len(COMPATIBLE_BYTES) // 2)
    elif how == "delete" and path.exists():
        path.unlink()


def restore(path):
    path.write_bytes(COMPATIBLE_BYTES)


MUTATIONS = ["replace", "rewrite", "truncate", "halve", "delete"]
ROUNDS = 12
FLIPS = 400  # changes of one image at most, while its ADD is under way


def test_image_that_changes_or_disappears_while_checked(system):
    """The file flips between the compatible image and a changed one while
    the manager activates the check: every check ends, and its findings are
    those of one whole image state (compatible: none; incompatible: its
    five; failed: the one finding 1.1)."""
    stack = system
    outcomes = {}
    for k in range(ROUNDS * len(MUTATIONS)):
        how, index = MUTATIONS[k % len(MUTATIONS)], 1000 + k
        path = stack.flash / "images" / f"race-{k}.img"
        restore(path)
        done = threading.Event()

        def flip():
            for flips in range(FLIPS):
                if done.is_set() and flips > 1:
                    return
                mutate(path, how)
                restore(path)
            mutate(path, how)
        flipper = threading.Thread(target=flip)
        flipper.start()
        try:
            err = create(stack, index, path.name)
        finally:
            done.set()
            flipper.join(30)
        if err == "wrongValue":
            # the file was missing when the agent resolved the name: nothing
            # was sent, so there is nothing to check
            assert stack.service_record(index) is None
            outcomes.setdefault(how, {}).setdefault("refused", 0)
            outcomes[how]["refused"] += 1
            continue
        assert err == "noError"
        status = stack.wait_final(index, wait=HANG_S)
        assert status in FINDINGS, f"operation {index} ended with status {status}"
        found = agent_findings(stack, index)
        assert found == FINDINGS[status], f"{how}: status {status} with findings {found}"
        outcomes.setdefault(how, {}).setdefault(status, 0)
        outcomes[how][status] += 1
    print("outcomes by change:", outcomes)
    assert_alive(stack)
