"""The results table through the real agent: findings of checks that
imagecheckd ran on the sample images, read with the net-snmp tools and with
pysnmp, compared with the tree the sample images must give, written out."""
import time

import pytest

import cmi_frame
import wire
from snmpout import parse
from stack import (CAP_REQ, CAP_TEXT, COMPATIBLE, FAILED, INCOMPATIBLE, REG_OID, RESULTS_COLUMN, SAMPLE_CHECKS,
                   assert_sample_tree, running_stack, sample_tree)

def expected_column(stack, column):
    return [(oid, value) for oid, _, value in sample_tree(stack, f"1.1.2.1.{column}")]


def service_findings(stack):
    rows, key = [], (0, 0, 0)
    for _ in range(10000):
        result, reply = cmi_frame.request(str(stack.socket), wire.RESULTS_CODE, wire.MSG_GETNEXT, wire.results_key(*key))
        if result != 0:
            return rows
        row = wire.parse_results(reply)
        new_key = (row["index"], row["featureIndex"], row["capIndex"])
        assert new_key > key
        rows.append(row)
        key = new_key
    raise AssertionError("read-next never ended")


def run_checks(stack):
    statuses = {image: stack.service_check(index, image) for index, image in SAMPLE_CHECKS}
    return statuses, service_findings(stack)


@pytest.fixture(scope="module")
def checked(shared_stack):
    """One stack, holding the sample checks, for the cases that only read;
    and the window of the test's clock (ms) in which they ran."""
    first = time.time_ns() // 1_000_000
    checks = run_checks(shared_stack)
    return shared_stack, checks, (first, time.time_ns() // 1_000_000)


@pytest.fixture
def stack(checked):
    return checked[0]


@pytest.fixture
def fresh_stack(agent_arch, tmp_path):
    with running_stack(tmp_path) as s:
        yield s


@pytest.fixture
def checks(checked):
    return checked[1]


@pytest.fixture
def window(checked):
    return checked[2]


def test_sample_outcomes(stack, checks):
    statuses, rows = checks
    assert statuses == {"compatible.img": COMPATIBLE, "incompatible.img": INCOMPATIBLE,
                        "malformed.img": FAILED}
    by_op = {}
    for r in rows:
        by_op.setdefault(r["index"], []).append(r)
    assert 1 not in by_op
    assert {r["capReq"] for r in by_op[2]} == {1, 2}, "strict and loose findings"
    (failed,) = by_op[5]
    assert (failed["featureIndex"], failed["capIndex"], failed["capReq"]) == (1, 1, 3)


def test_one_walk_reads_the_sample_tree(stack, checks, window):
    done = stack.snmp("snmpwalk", REG_OID, check=True)
    assert_sample_tree(parse(done.stdout), sample_tree(stack), window)


@pytest.mark.parametrize("column", [3, 4, 5, 6])
def test_walk_each_column_with_net_snmp(stack, checks, column):
    done = stack.snmp("snmpwalk", f"{RESULTS_COLUMN}.{column}", check=True)
    assert [(oid, value) for oid, _, value in parse(done.stdout)] == expected_column(stack, column)


def test_walk_through_pysnmp(stack, checks):
    from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, SnmpEngine,
                              UdpTransportTarget, bulkCmd)
    engine = SnmpEngine()
    target = UdpTransportTarget(("127.0.0.1", stack.port), timeout=3, retries=0)
    got = {c: [] for c in (3, 4, 5, 6)}
    for err_ind, err_stat, _, binds in bulkCmd(engine, CommunityData(stack.community), target, ContextData(), 0, 10,
                                               *[ObjectType(ObjectIdentity(f"{RESULTS_COLUMN}.{c}")) for c in got],
                                               lexicographicMode=False, maxRows=1000):
        assert not err_ind and not err_stat
        for name, value in binds:
            column = int(str(name)[len(RESULTS_COLUMN) + 1:].split(".")[0])
            got[column].append((str(name), int(value) if column == 5 else value.asOctets().decode()))
    for column, values in got.items():
        assert values == expected_column(stack, column)


def test_get_known_and_unknown_finding(stack, checks):
    instance = "2.1001.2"
    done = stack.snmp("snmpget", f"{CAP_TEXT}.{instance}", f"{CAP_REQ}.{instance}", check=True)
    assert [v for _, _, v in parse(done.stdout)] == ["bfd", 2]
    for unknown in ["2.1001.999", "9.1.1", "2.1001", "2.1001.1.1", "0.0.0"]:
        done = stack.snmp("snmpget", f"{CAP_TEXT}.{unknown}")
        assert "No Such Instance" in done.stdout, (unknown, done.stdout)
    done = stack.snmp("snmpget", f"{RESULTS_COLUMN}.1.{instance}", f"{RESULTS_COLUMN}.2.{instance}")
    assert done.stdout.count("No Such Object") == 2


def test_delete_removes_findings(fresh_stack):
    # a stack of its own: the other cases read the findings it removes
    stack = fresh_stack
    run_checks(stack)
    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_DELETE, wire.op_record(2, entry_status=6))
    assert result == 0
    done = stack.snmp("snmpwalk", CAP_TEXT, check=True)
    assert {oid.split(".")[-3] for oid, _, _ in parse(done.stdout)} == {"5"}
