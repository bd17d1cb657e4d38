"""A read the check service did not answer is an error of the whole
request, never the end of a table: a scripted service (rogue_service.py)
holds one check with five findings and its summary (five columns) and stops
answering after a given number of reads of the results or the summary
table, at the first, a middle and the last row. Every walk and every GET
that meets the stop ends with genErr, at the net-snmp tools and at pysnmp,
for GET, GETNEXT and GETBULK; the service's own "no such row" still ends a
walk cleanly and still answers noSuchInstance. imagecheck reports such a
read as an error (exit 3), never as a shorter list.
"""
import json
import struct
import subprocess
import time

import pytest

import wire
from rogue_service import Close, NOT_FOUND, Reply, Silence, Table, op_record_raw, results_record_raw
from snmpout import parse
from stack import (BUILD, DESCR, END_TIME, ENTRY, FAILURE_REASON, INCOMPATIBLE, LOOSE_COUNT, START_TIME, STATUS,
                   STRICT_COUNT, SUMMARY_COLUMN, Stack, agent_before_rogue, client_env)

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

BOUND_MS = 300
PROBE_MS = 200
HANG_S = 12
IMAGECHECK = BUILD / "tools/imagecheck/imagecheck"
INDEX = 5
FEATURES = [(1001, 2), (1002, 3), (1004, 2), (1005, 1), (1005, 2)]
INDEX_DESCR = f"{DESCR}.{INDEX}"
SERVICE_INTERNAL = 0x49430008  # imagecheckd could not serve the request

# Where the service stops: after this many rows of the five were read.
PLACEMENTS = {"first row": 1, "middle row": 3, "last row": 5}
# How it stops.
STOPS = {
    "hang-up": Close,
    "no reply": Silence,
    "malformed reply": lambda: Reply(frame=b"\0" * 20),
    "service error": lambda: Reply(result=SERVICE_INTERNAL),
}


SUMMARY_COLUMNS = [START_TIME, END_TIME, STRICT_COUNT, LOOSE_COUNT, FAILURE_REASON]
STARTED_MS, ENDED_MS = 1798218245678, 1798218249001


def summary(index):
    return wire.summary_record(index, INCOMPATIBLE, STARTED_MS, ENDED_MS, strict=3, loose=2)


def finding(index, feature, cap):
    return results_record_raw(index, feature, cap, feature_name=f"f{feature}", cap_text=f"c{cap}", cap_req=1,
                              descr=f"d{feature}.{cap}", detail="x")


class StoppingService:
    """One incompatible check with five findings and its summary, served
    well for `served` reads of the request code `code` (None: for ever;
    the results table by default); every read of it after them gets
    `stop()`. An ADD makes a check like it (incompatible, the same five
    findings)."""

    def __init__(self, served=None, stop=Close, code=wire.RESULTS_CODE):
        self.table = Table(ops={INDEX: op_record_raw(INDEX, INCOMPATIBLE, b"/img/i")},
                           findings={(INDEX, f, c): finding(INDEX, f, c) for f, c in FEATURES},
                           summaries={INDEX: summary(INDEX)})
        self.served, self.stop, self.code = served, stop, code
        self.reads = 0

    def __call__(self, request):
        if request.opcode == wire.OP_CODE and request.msg_type == wire.MSG_ADD:
            (index,) = struct.unpack_from(">I", request.payload, 0)
            self.table.ops[index] = op_record_raw(index, INCOMPATIBLE, b"/img/i")
            self.table.findings.update({(index, f, c): finding(index, f, c) for f, c in FEATURES})
            self.table.summaries[index] = summary(index)
            return Reply()
        if request.opcode == self.code:
            if self.served is not None and self.reads >= self.served:
                return self.stop()
            self.reads += 1
        return self.table(request)


@pytest.fixture
def rogue(agent_arch, tmp_path):
    stack = Stack(tmp_path, channel_timeout_ms=BOUND_MS,
                  platform_extra=f"channel.probe_interval_ms = {PROBE_MS}\nchannel.transport = socket\n")
    with agent_before_rogue(stack) as service:
        yield stack, service


def ask(stack, tool, *args):
    return stack.snmp(tool, *args, wait=HANG_S)


def descr_instances():
    return [f"{INDEX_DESCR}.{f}.{c}" for f, c in FEATURES]


class Read:
    """The reads of one table that a test stops: the request code, the OID
    its walks start from and the five instances they meet, in order (the
    five findings of the check in the results table, the five columns of
    its row in the summary table)."""

    def __init__(self, code, root, instances):
        self.code, self.root, self.instances = code, root, instances

    def service(self, served=None, stop=Close):
        return StoppingService(served, stop, self.code)


TABLES = {
    "results": Read(wire.RESULTS_CODE, INDEX_DESCR, descr_instances()),
    "summary": Read(wire.SUMMARY_CODE, SUMMARY_COLUMN, [f"{column}.{INDEX}" for column in SUMMARY_COLUMNS]),
}


# -- the net-snmp tools

WALKS = [("snmpwalk", ()), ("snmpbulkwalk", ("-Cr2",)), ("snmpbulkwalk", ("-Cr10",))]


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("tool,options", WALKS, ids=["GETNEXT", "GETBULK by 2", "GETBULK by 10"])
@pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
def test_walk_that_meets_a_stopped_service_ends_with_an_error(rogue, tool, options, placement, table):
    stack, service = rogue
    read = TABLES[table]
    service.script = read.service(PLACEMENTS[placement])
    done = ask(stack, tool, *options, read.root)
    assert done.returncode != 0, f"the walk ended cleanly: {done.stdout}"
    assert "genErr" in done.stdout + done.stderr or "general failure" in (done.stdout + done.stderr).lower(), \
        done.stdout + done.stderr
    walked = [oid for oid, typ, _ in parse(done.stdout) if typ != "EXCEPTION"]
    assert walked == read.instances[:len(walked)], "what was printed is a prefix of the rows, in order"
    assert len(walked) < len(read.instances) or PLACEMENTS[placement] == len(read.instances)


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("stop", STOPS, ids=list(STOPS))
def test_every_kind_of_failed_read_ends_a_walk_with_an_error(rogue, stop, table):
    stack, service = rogue
    read = TABLES[table]
    service.script = read.service(PLACEMENTS["middle row"], STOPS[stop])
    done = ask(stack, "snmpwalk", read.root)
    assert done.returncode != 0 and "genErr" in done.stdout + done.stderr, done.stdout + done.stderr


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
def test_get_of_a_row_the_service_did_not_answer_is_generr(rogue, placement, table):
    """One GET of all five rows; the service stops at the read of the
    first, a middle or the last of them."""
    stack, service = rogue
    read = TABLES[table]
    service.script = read.service(PLACEMENTS[placement] - 1)
    done = ask(stack, "snmpget", *read.instances)
    assert done.returncode != 0 and "genErr" in done.stdout + done.stderr, done.stdout + done.stderr
    assert f"Failed object: .{read.instances[PLACEMENTS[placement] - 1]}" in done.stdout + done.stderr


def test_the_services_own_answers_keep_their_meaning(rogue):
    """With the service answering, a walk ends at the service's "nothing
    after this key" with all five rows, and a GET of a row the service does
    not hold is noSuchInstance, on every table."""
    stack, service = rogue
    service.script = StoppingService()
    for read in TABLES.values():
        for tool in ("snmpwalk", "snmpbulkwalk"):
            done = ask(stack, tool, read.root)
            assert done.returncode == 0 and done.stderr == "", done.stderr
            assert [oid for oid, _, _ in parse(done.stdout)] == read.instances
    done = ask(stack, "snmpget", f"{INDEX_DESCR}.1001.9", f"{STATUS}.77", f"{END_TIME}.77", f"{STATUS}.{INDEX}")
    assert done.returncode == 0
    assert [typ for _, typ, _ in parse(done.stdout)] == ["EXCEPTION", "EXCEPTION", "EXCEPTION", "INTEGER"], \
        done.stdout
    assert "No Such Instance" in done.stdout


def test_set_lookup_keeps_its_answer_when_the_service_is_down(rogue):
    """The lookup at the start of a SET is not a read of the manager's: a
    createAndWait with the service down makes the agent's pending row as
    before (no request is sent for it), and a destroy of it follows."""
    stack, service = rogue
    service.script = lambda request: Close()
    entry = f"{ENTRY}.9"
    done = ask(stack, "snmpset", entry, "i", "5")
    assert done.returncode == 0, done.stdout + done.stderr


DLMOD_NAME, DLMOD_STATUS = "1.3.6.1.4.1.2021.13.14.2.1.2", "1.3.6.1.4.1.2021.13.14.2.1.5"  # + .N


@pytest.mark.parametrize("reload", ["SIGHUP", "dlmod unload and load"])
def test_a_reloaded_module_still_fails_unanswered_reads_and_leaves_nothing_behind(rogue, reload):
    """snmpd's reload unloads the module and loads it anew (its handler
    goes with the unload; the new library brings its own), three times;
    then reads answer as before and a stop still ends a walk with genErr,
    on every table."""
    stack, service = rogue
    service.script = StoppingService()
    for _ in range(3):
        if reload == "SIGHUP":
            stack.reload_agent()
        else:
            (n,) = [oid.rsplit(".", 1)[1] for oid, _, value in parse(ask(stack, "snmpwalk", DLMOD_NAME).stdout)
                    if value == "image_check"]
            for status in ("5", "4"):  # unload, load
                assert ask(stack, "snmpset", f"{DLMOD_STATUS}.{n}", "i", status).returncode == 0
    for read in TABLES.values():
        service.script = StoppingService()
        done = ask(stack, "snmpwalk", read.root)
        assert done.returncode == 0 and [oid for oid, _, _ in parse(done.stdout)] == read.instances, done.stderr
        service.script = read.service(PLACEMENTS["middle row"])
        done = ask(stack, "snmpbulkwalk", read.root)
        assert done.returncode != 0 and "genErr" in done.stderr, done.stdout + done.stderr
    assert stack.agent.poll() is None


# -- pysnmp

def pysnmp_outcome(stack, operation, read=TABLES["results"]):
    """(errorIndication, errorStatus name, the OIDs answered) of one pysnmp
    command over the five rows of `read`: 'get' of all five, 'next' or
    'bulk' walk."""
    from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, SnmpEngine,
                              UdpTransportTarget, bulkCmd, getCmd, nextCmd)
    engine = SnmpEngine()
    args = (engine, CommunityData(stack.community), UdpTransportTarget(("127.0.0.1", stack.port), timeout=HANG_S,
                                                                       retries=0), ContextData())
    if operation == "get":
        steps = getCmd(*args, *[ObjectType(ObjectIdentity(o)) for o in read.instances])
    elif operation == "next":
        steps = nextCmd(*args, ObjectType(ObjectIdentity(read.root)), lexicographicMode=False)
    else:
        steps = bulkCmd(*args, 0, 2, ObjectType(ObjectIdentity(read.root)), lexicographicMode=False)
    answered = []
    for indication, status, _, binds in steps:
        if indication or status:
            return indication, status.prettyPrint() if status else None, answered
        # (pysnmp's bulk walk may hand the last row twice: once per response)
        answered += [str(name) for name, _ in binds if str(name) not in answered]
    return None, None, answered


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("operation", ["get", "next", "bulk"])
def test_pysnmp_gets_generr_for_every_placement_of_the_stop(rogue, operation, table):
    stack, service = rogue
    read = TABLES[table]
    for placement, served in PLACEMENTS.items():
        service.script = read.service(served - 1 if operation == "get" else served)
        indication, status, answered = pysnmp_outcome(stack, operation, read)
        assert indication is None and status == "genErr", (placement, indication, status, answered)
        assert answered == read.instances[:len(answered)], placement
        time.sleep(PROBE_MS / 1000 + 0.05)  # a failed call may have opened the channel's breaker
    service.script = StoppingService()
    assert pysnmp_outcome(stack, operation, read) == (None, None, read.instances)


# -- imagecheck

def imagecheck(stack, *words):
    return subprocess.run([str(IMAGECHECK), "-v2c", "-c", stack.community, "-r", "0", "-t", str(HANG_S),
                           f"udp:127.0.0.1:{stack.port}", *words], capture_output=True, text=True, timeout=60,
                          env=client_env(stack.tmp))


FINDINGS_UNREAD = "the agent could not read the check's findings"


@pytest.mark.parametrize("placement", PLACEMENTS, ids=list(PLACEMENTS))
def test_imagecheck_show_and_check_report_findings_they_could_not_read(rogue, placement):
    stack, service = rogue
    service.script = StoppingService(PLACEMENTS[placement])
    shown = imagecheck(stack, "show", str(INDEX))
    assert shown.returncode == 3, shown.stdout + shown.stderr
    assert FINDINGS_UNREAD in shown.stderr and "genErr" in shown.stderr, shown.stderr
    assert shown.stdout == ""

    time.sleep(PROBE_MS / 1000 + 0.05)
    service.script = StoppingService(PLACEMENTS[placement])
    checked = imagecheck(stack, "check", "flash:images/new.img", "--json")
    assert checked.returncode == 3, checked.stdout + checked.stderr
    assert FINDINGS_UNREAD in json.loads(checked.stdout)["error"], checked.stdout
    assert FINDINGS_UNREAD in checked.stderr


def test_imagecheck_list_with_the_service_down_says_it_could_not_read_the_list(rogue):
    stack, service = rogue
    service.script = lambda request: Reply(result=NOT_FOUND)  # a service that holds nothing
    empty = imagecheck(stack, "list")
    assert empty.returncode == 0 and empty.stdout == "The agent holds no checks.\n", empty.stdout + empty.stderr
    service.stop()  # nothing listens any more
    down = imagecheck(stack, "list")
    assert down.returncode == 3, down.stdout + down.stderr
    assert "holds no checks" not in down.stdout
    assert "could not read the list of checks" in down.stderr and "genErr" in down.stderr, down.stderr
