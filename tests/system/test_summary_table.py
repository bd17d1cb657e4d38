"""The summary table through the real agent: for the sample checks the net-snmp
tools and pysnmp read each check's start and end time, its strict and loose
counts and a failed check's reason, compared with the tree the sample images
must give (stack.SAMPLE_TREE) and with the test's own clock; the times stay
when imagecheckd restarts; a check in progress has no end time; a walk goes
on from the results table into the summary table."""
import re
import time

import pytest

import wire
from rogue_service import Table, op_record_raw
from snmpout import parse
from stack import (BUILD, DESCR, END_TIME, FAILED, FAILURE_REASON, IN_PROGRESS, LOOSE_COUNT, REG_OID, ROOT,
                   SAMPLE_CHECKS, START_TIME, STRICT_COUNT, SUMMARY_COLUMN, Stack, agent_before_rogue,
                   assert_sample_tree, date_and_time_ms, running_stack, sample_tree, within)

MIB_OPTIONS = ["-M", f"{BUILD / 'mib'}:{ROOT / 'tests/mib-support'}", "-m", "VORLAN-IMAGE-CHECK-MIB"]
COLUMNS = [START_TIME, END_TIME, STRICT_COUNT, LOOSE_COUNT, FAILURE_REASON]


def now_ms():
    return time.time_ns() // 1_000_000


@pytest.fixture(scope="module")
def checked(shared_stack):
    """One stack holding the sample checks, and the window of the test's
    clock (ms) in which they ran."""
    first = now_ms()
    for index, image in SAMPLE_CHECKS:
        shared_stack.service_check(index, image)
    return shared_stack, (first, now_ms())


def test_walk_reads_the_summary_of_the_sample_checks(checked):
    stack, window = checked
    done = stack.snmp("snmpwalk", SUMMARY_COLUMN, check=True)
    assert_sample_tree(parse(done.stdout), sample_tree(stack, "1.1.3.1"), window)


def test_snmptable_reads_the_summary_under_the_mib_names(checked):
    """snmptable with the MIB: the columns under their names, the times as
    DateAndTime's hint prints them."""
    stack, window = checked
    done = stack.snmp("snmptable", *MIB_OPTIONS, "-Ci", "-Cf", "|", "-Cb",
                      "VORLAN-IMAGE-CHECK-MIB::vorlanImageCheckSummaryTable", check=True, numeric=False)
    lines = [line for line in done.stdout.splitlines() if "|" in line]
    assert lines[0] == "index|StartTime|EndTime|StrictCount|LooseCount|FailureReason", done.stdout
    hinted = re.compile(r"^(\d+)-(\d+)-(\d+),(\d+):(\d+):(\d+)\.(\d),\+0:0$")
    got = []
    for line in lines[1:]:
        index, *values = line.split("|", 5)
        for column, value in zip(COLUMNS, values):
            m = hinted.match(value)
            if m:
                year, *rest = map(int, m.groups())
                value = bytes([year >> 8, year & 0xFF, *rest, ord("+"), 0, 0]).hex()
            got.append((f"{column}.{index}", value))
    got.sort(key=lambda row: [int(arc) for arc in row[0].split(".")])
    expected = sample_tree(stack, "1.1.3.1")
    assert_sample_tree([(oid, typ, int(value) if typ == "Gauge32" else value)
                        for (oid, value), (_, typ, _) in zip(got, expected)], expected, window)


def test_pysnmp_reads_the_summary(checked):
    from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, SnmpEngine,
                              UdpTransportTarget, bulkCmd)
    stack, window = checked
    target = UdpTransportTarget(("127.0.0.1", stack.port), timeout=3, retries=0)
    got = []
    for indication, status, _, binds in bulkCmd(SnmpEngine(), CommunityData(stack.community), target, ContextData(),
                                                0, 10, *[ObjectType(ObjectIdentity(c)) for c in COLUMNS],
                                                lexicographicMode=False, maxRows=100):
        assert not indication and not status, (indication, status)
        for name, value in binds:
            if value.__class__.__name__ == "Gauge32":
                got.append((str(name), "Gauge32", int(value)))
            elif str(name).startswith(FAILURE_REASON + "."):
                got.append((str(name), "STRING", value.asOctets().decode()))
            else:
                got.append((str(name), "Hex-STRING", value.asOctets().hex()))
    assert_sample_tree(sorted(got, key=lambda row: [int(arc) for arc in row[0].split(".")]),
                       sample_tree(stack, "1.1.3.1"), window)


def test_getnext_goes_on_from_the_results_table_into_the_summary(checked):
    stack, _ = checked
    last_finding = f"{DESCR}.5.1.1"
    done = stack.snmp("snmpgetnext", last_finding, f"{FAILURE_REASON}.2", check=True)
    (start, reason) = parse(done.stdout)
    assert start[0] == f"{START_TIME}.1" and start[1] == "Hex-STRING", done.stdout
    assert reason[0] == f"{FAILURE_REASON}.5" and reason[2].startswith("manifest is not valid JSON"), done.stdout


def test_get_of_an_operation_the_service_does_not_hold(checked):
    stack, _ = checked
    done = stack.snmp("snmpget", f"{START_TIME}.3", f"{STRICT_COUNT}.1.1", f"{STRICT_COUNT}.2", check=True)
    rows = parse(done.stdout)
    assert [typ for _, typ, _ in rows] == ["EXCEPTION", "EXCEPTION", "Gauge32"], done.stdout
    assert "No Such Instance" in rows[0][2] and rows[2][2] == 3


def summary_values(stack, index):
    done = stack.snmp("snmpget", *[f"{column}.{index}" for column in COLUMNS], check=True)
    return [(typ, value) for _, typ, value in parse(done.stdout)]


def test_times_stay_when_the_service_restarts(agent_arch, tmp_path):
    with running_stack(tmp_path) as stack:
        first = now_ms()
        assert stack.service_check(4, "malformed.img") == FAILED
        before = summary_values(stack, 4)
        start, end = (date_and_time_ms(bytes.fromhex(value)) for _, value in before[:2])
        assert within(start, (first, now_ms())) and within(end, (first, now_ms())) and start <= end, before
        stack.stop_daemon()
        stack.start_daemon()
        stack.daemon_log.wait_for(lambda line: "read back" in line)
        assert summary_values(stack, 4) == before


def test_a_check_in_progress_has_no_end_time(agent_arch, tmp_path):
    """A service that holds a check in progress: its start time, a
    zero-length end time, no findings counted, no reason."""
    stack = Stack(tmp_path)
    started = now_ms() - 1500
    table = Table(ops={7: op_record_raw(7, IN_PROGRESS, b"/img/a")},
                  summaries={7: wire.summary_record(7, IN_PROGRESS, started_ms=started)})
    with agent_before_rogue(stack, table):
        (start, *rest) = summary_values(stack, 7)
        assert start[0] == "Hex-STRING" and date_and_time_ms(bytes.fromhex(start[1])) == started - started % 100
        assert rest == [("STRING", ""), ("Gauge32", 0), ("Gauge32", 0), ("STRING", "")]


def test_a_manager_that_knows_only_the_older_objects_reads_them_as_before(checked):
    """The operation and results tables end where they ended: a walk of each
    stays inside it."""
    stack, _ = checked
    for table in ("1.1.1", "1.1.2"):
        done = stack.snmp("snmpwalk", f"{REG_OID}.{table}", check=True)
        assert parse(done.stdout) == sample_tree(stack, table)
