"""imagecheck while the check service stalls for longer than one net-snmp
timeout, at each step of a check (create, follow, read, remove) and in a
fleet run.

snmpd serves one request at a time and waits for the service (the channel
bound here is longer than any stall), so a stalled service is an agent that
answers late. net-snmp resends a request that is not answered within -t and
tells the command so; a resend is not an answer, so the command waits on
for the first answer, and the stall costs time only. A stall longer than all
retries is no answer: the command says so, and a create whose outcome it
cannot know is followed by a destroy of that index. In every case the
service holds no check once the stall is over, and a late answer lands
nowhere: run with a sanitized command (IMGCHK_IMAGECHECK) under
scripts/sanitized-tests.sh, any use of freed memory fails the test."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import wire
from rogue_service import Table, op_record_raw, results_record_raw
from snmpout import parse
from stack import INCOMPATIBLE, SAMPLES, STATUS, Stack, agent_before_rogue, client_env
from test_imagecheck_command import IMAGECHECK

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

URI = "flash:images/new.img"
CHANNEL_BOUND_MS = 10000  # longer than any stall: the module waits it out
STRICT = 1
FEATURE, CAP = 1002, 3  # bgp's flowspec in the sample registry
# Answered within the retries: the first answer comes after net-snmp resent the request once.
RESENT = {"timing": ("-t", "1", "-r", "3"), "stall": 1.5}
# Answered after the last retry: no answer, as far as the command can tell.
UNANSWERED = {"timing": ("-t", "1", "-r", "1"), "stall": 2.8}
RUN_TIMEOUT = 60


class CheckService:
    """A service that finishes every added check at once as incompatible with
    one strict finding, and holds the reply to the first request of `step`
    for `stall` seconds (the service is stalled, the agent waits on it)."""

    def __init__(self, step, stall):
        self.table = Table()
        self.step, self.stall = step, stall
        self.stalled = None  # monotonic time the held reply goes out
        self.added = []

    def _is_step(self, request):
        if request.opcode == wire.OP_CODE:
            kind = {wire.MSG_ADD: "create", wire.MSG_DELETE: "remove"}.get(request.msg_type)
            if kind is None and request.msg_type == wire.MSG_GET and self.added:
                kind = "follow"  # the first read of the check's status after its create
            return kind == self.step
        return self.step == "read" and request.opcode == wire.RESULTS_CODE

    def __call__(self, request):
        reply = self.table(request)
        if request.opcode == wire.OP_CODE and request.msg_type == wire.MSG_ADD:
            index = int.from_bytes(request.payload[:4], "big")
            self.added.append(index)
            self.table.ops[index] = op_record_raw(index, INCOMPATIBLE, str(SAMPLES / "images" / "incompatible.img"))
            self.table.findings[(index, FEATURE, CAP)] = results_record_raw(
                index, FEATURE, CAP, feature_name=b"bgp", cap_text=b"flowspec", cap_req=STRICT,
                descr=b"Disable flowspec of bgp before the upgrade")
        if self.stalled is None and self._is_step(request):
            self.stalled = time.monotonic() + self.stall
            reply.delay = self.stall
        return reply

    def wait_until_answered(self):
        """Until the held reply is out and snmpd has served what queued behind it."""
        if self.stalled is not None:
            time.sleep(max(0.0, self.stalled - time.monotonic()) + 0.5)


def command_env(tmp):
    return client_env(tmp, COLUMNS="100", TERM=None)


def listed_indexes(stack):
    done = stack.snmp("snmpwalk", STATUS, check=True)
    return [int(oid.rsplit(".", 1)[1]) for oid, typ, _ in parse(done.stdout) if typ == "INTEGER"]


@pytest.fixture
def stalling(agent_arch, tmp_path):
    """snmpd with the module in front of a CheckService; the test sets its script."""
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    stack = Stack(tmp_path, channel_timeout_ms=CHANNEL_BOUND_MS, platform_extra="channel.transport = socket\n")
    with agent_before_rogue(stack) as service:
        yield stack, service


def run_check(stack, tmp, timing):
    return subprocess.run([str(IMAGECHECK), "-v2c", "-c", stack.community, *timing, f"udp:127.0.0.1:{stack.port}",
                           "check", URI, "--json"], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          env=command_env(tmp))


STEPS = ["create", "follow", "read", "remove"]


@pytest.mark.parametrize("step", STEPS)
def test_a_request_resent_during_a_stall_is_answered(stalling, tmp_path, step):
    stack, rogue = stalling
    service = rogue.script = CheckService(step, RESENT["stall"])
    done = run_check(stack, tmp_path, RESENT["timing"])
    service.wait_until_answered()
    assert service.stalled is not None, f"no {step} request came"
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    assert (report["index"], report["status"]) == (service.added[0], "incompatible")
    assert [(f["capText"], f["requirement"]) for f in report["findings"]] == [("flowspec", "strict")]
    assert "could not" not in done.stderr, done.stderr
    assert len(service.added) == 1
    assert service.table.ops == {} and listed_indexes(stack) == [], "a check was left on the agent"


# step, words on the error stream ({i} the check's index, {p} the agent)
UNANSWERED_STEPS = [
    ("create", 'could not create a check of "flash:images/new.img": no answer from {p}'),
    ("create", "the agent did not answer the create of check {i}, which it may have made: removed it"),
    ("follow", "could not read the status of check {i}: no answer from {p}"),
    ("read", "no answer from {p}"),
    ("remove", "could not remove check {i}: no answer from {p}"),
]


@pytest.mark.parametrize("step,words", UNANSWERED_STEPS, ids=[f"{s}-{n}" for n, (s, _) in enumerate(UNANSWERED_STEPS)])
def test_a_stall_past_every_retry_is_reported_and_leaves_no_check(stalling, tmp_path, step, words):
    stack, rogue = stalling
    service = rogue.script = CheckService(step, UNANSWERED["stall"])
    done = run_check(stack, tmp_path, UNANSWERED["timing"])
    service.wait_until_answered()
    assert service.stalled is not None, f"no {step} request came"
    assert done.returncode == 3, done.stderr
    assert len(service.added) == 1
    expected = words.format(i=service.added[0], p=f"udp:127.0.0.1:{stack.port}")
    assert expected in done.stderr, done.stderr
    if step != "remove":
        assert "could not remove" not in done.stderr, done.stderr
    assert service.table.ops == {} and listed_indexes(stack) == [], "a check was left on the agent"


# -- a fleet run with the real service, one agent's imagecheckd stopped for a while

def fleet_stack(root, name):
    tmp = root / name
    tmp.mkdir()
    stack = Stack(tmp, channel_timeout_ms=CHANNEL_BOUND_MS)
    stack.start_daemon()
    stack.start_agent()
    (stack.flash / "images").mkdir()
    (stack.flash / "images" / "new.img").write_bytes((SAMPLES / "images" / "incompatible.img").read_bytes())
    return stack


@pytest.fixture
def two_agents(tmp_path):
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    stacks = []
    try:
        for name in ("steady", "stalled"):
            stacks.append(fleet_stack(tmp_path, name))
        yield stacks
    finally:
        for stack in stacks:
            if stack.daemon and stack.daemon.poll() is None:
                os.kill(stack.daemon.pid, signal.SIGCONT)  # a stopped daemon cannot act on SIGTERM
            stack.stop()


@pytest.mark.parametrize("case", ["resent", "unanswered"])
def test_fleet_with_a_service_stalled_at_the_create(two_agents, tmp_path, case):
    how = RESENT if case == "resent" else UNANSWERED
    timing, stall = how["timing"], how["stall"]
    inventory = tmp_path / "agents.txt"
    inventory.write_text("".join(f"udp:127.0.0.1:{s.port} -c {s.community}\n" for s in two_agents))
    steady, stalled = two_agents
    os.kill(stalled.daemon.pid, signal.SIGSTOP)
    resume = threading.Timer(stall, os.kill, (stalled.daemon.pid, signal.SIGCONT))
    resume.start()
    try:
        done = subprocess.run([str(IMAGECHECK), "-v2c", *timing, "check", URI, "--inventory", str(inventory),
                               "--ndjson"], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              env=command_env(tmp_path))
    finally:
        resume.join()
    time.sleep(0.5)  # snmpd serves what queued behind the stall
    got = {o["agent"]: o for o in map(json.loads, done.stdout.splitlines())}
    first = got[f"udp:127.0.0.1:{steady.port}"]
    assert (first["status"], first["strict"], first["error"]) == ("incompatible", 3, None)
    late = got[f"udp:127.0.0.1:{stalled.port}"]
    if case == "resent":
        assert done.returncode == 1, done.stderr
        assert (late["status"], late["strict"], late["error"], late["notes"]) == ("incompatible", 3, None, [])
    else:
        assert done.returncode == 3, done.stderr
        assert late["status"] == "unreachable" and "no answer from" in late["error"], late
        assert isinstance(late["index"], int), late
        assert late["notes"] == [f"the agent did not answer the create of check {late['index']}, which it may "
                                 "have made: removed it"], late
    for stack in two_agents:
        assert listed_indexes(stack) == [], "a check was left on the agent"
