"""The results table through the real agent: findings of checks that
imagecheckd ran on the sample images, read with the net-snmp tools and with
pysnmp, compared with the tree the sample images must give, written out."""
import pytest

import cmi_frame
import wire
from snmpout import parse
from stack import CAP_REQ, CAP_TEXT, COMPATIBLE, FAILED, INCOMPATIBLE, REG_OID, RESULTS_COLUMN, running_stack

# Checks 1, 2 and 5 of compatible.img, incompatible.img and malformed.img
# (samples/README.md): the whole tree of the module, as (OID below REG_OID,
# type, value). FLASH stands for the stack's flash folder. featureName is the
# service registry's name of the feature (samples/services.conf); descr is
# the finding's description and detail joined by ". ".
SAMPLE_TREE = [
    ("1.1.1.1.2.1", "STRING", "FLASH/images/compatible.img"),
    ("1.1.1.1.2.2", "STRING", "FLASH/images/incompatible.img"),
    ("1.1.1.1.2.5", "STRING", "FLASH/images/malformed.img"),
    ("1.1.1.1.3.1", "INTEGER", 2),
    ("1.1.1.1.3.2", "INTEGER", 3),
    ("1.1.1.1.3.5", "INTEGER", 4),
    ("1.1.1.1.4.1", "INTEGER", 1),
    ("1.1.1.1.4.2", "INTEGER", 1),
    ("1.1.1.1.4.5", "INTEGER", 1),
    ("1.1.2.1.3.2.1001.2", "STRING", "ospf"),
    ("1.1.2.1.3.2.1002.3", "STRING", "bgp"),
    ("1.1.2.1.3.2.1004.2", "STRING", "aaa"),
    ("1.1.2.1.3.2.1005.1", "STRING", "telemetry"),
    ("1.1.2.1.3.2.1005.2", "STRING", "telemetry"),
    ("1.1.2.1.3.5.1.1", "STRING", "imagecheckd"),
    ("1.1.2.1.4.2.1001.2", "STRING", "bfd"),
    ("1.1.2.1.4.2.1002.3", "STRING", "flowspec"),
    ("1.1.2.1.4.2.1004.2", "STRING", "tacacs-plus"),
    ("1.1.2.1.4.2.1005.1", "STRING", "gnmi-dial-in"),
    ("1.1.2.1.4.2.1005.2", "STRING", "sampled-export"),
    ("1.1.2.1.4.5.1.1", "STRING", "image"),
    ("1.1.2.1.5.2.1001.2", "INTEGER", 2),
    ("1.1.2.1.5.2.1002.3", "INTEGER", 1),
    ("1.1.2.1.5.2.1004.2", "INTEGER", 1),
    ("1.1.2.1.5.2.1005.1", "INTEGER", 1),
    ("1.1.2.1.5.2.1005.2", "INTEGER", 2),
    ("1.1.2.1.5.5.1.1", "INTEGER", 3),
    ("1.1.2.1.6.2.1001.2", "STRING",
     "Image lacks capability bfd of ospf. After the upgrade ospf runs without bfd and behaves differently;"
     " nothing to disable"),
    ("1.1.2.1.6.2.1002.3", "STRING",
     "Image lacks capability flowspec of bgp. Disable flowspec of bgp before the upgrade: the image does not"
     " provide it"),
    ("1.1.2.1.6.2.1004.2", "STRING",
     "Image lacks capability tacacs-plus of aaa. Disable tacacs-plus of aaa before the upgrade: the image does"
     " not provide it"),
    ("1.1.2.1.6.2.1005.1", "STRING",
     "Image lacks feature telemetry. Disable gnmi-dial-in of telemetry before the upgrade: the image does not"
     " provide telemetry"),
    ("1.1.2.1.6.2.1005.2", "STRING",
     "Image lacks feature telemetry. After the upgrade telemetry no longer runs, so sampled-export is gone;"
     " nothing to disable"),
    ("1.1.2.1.6.5.1.1", "STRING",
     "Image check failed. manifest is not valid JSON: parse error at line 26, column 17: syntax error while"
     " parsing object key - invalid string: missing closing quote; last read: '\"capabilit'; expected string"
     " literal"),
]


def sample_tree(stack, below=""):
    """SAMPLE_TREE as full OIDs, for the stack's flash folder; only what lies
    below REG_OID.`below` when it is given."""
    prefix = f"{REG_OID}.{below}." if below else f"{REG_OID}."
    tree = [(f"{REG_OID}.{oid}", typ, value.replace("FLASH", str(stack.flash)) if typ == "STRING" else value)
            for oid, typ, value in SAMPLE_TREE]
    return [row for row in tree if row[0].startswith(prefix)]


def expected_column(stack, column):
    return [(oid, value) for oid, _, value in sample_tree(stack, f"1.1.2.1.{column}")]


def add_check(stack, index, image):
    path = stack.copy_samples(image) / image
    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD, wire.op_record(index, str(path)))
    assert result == 0
    return stack.wait_service_final(index)["status"]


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
    statuses = {image: add_check(stack, index, image)
                for index, image in [(1, "compatible.img"), (2, "incompatible.img"), (5, "malformed.img")]}
    return statuses, service_findings(stack)


@pytest.fixture(scope="module")
def checked(shared_stack):
    """One stack, holding the sample checks, for the cases that only read."""
    return shared_stack, run_checks(shared_stack)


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


def test_one_walk_reads_the_sample_tree(stack, checks):
    done = stack.snmp("snmpwalk", REG_OID, check=True)
    assert parse(done.stdout) == sample_tree(stack)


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
