"""Managers create, activate and destroy checks over SNMP through the real
agent: RowStatus and image-name writes with net-snmp's snmpset and with
pysnmp, and every refusal as the agent really sends it (SNMPv2c)."""

import pytest

from snmpout import parse, set_error
from stack import ACTIVE, CAP_REQ, CAP_TEXT, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY, ENTRY, NAME, STATUS



def snmpset(stack, *varbinds):
    done = stack.snmp("snmpset", *varbinds)
    return set_error(done), done


def no_pending_row(stack, index):
    """A pending row makes createAndWait fail once; with none it succeeds
    (and leaves one, which a destroy cannot remove without the service, so
    the index is then spent for the test)."""
    err, _ = snmpset(stack, f"{ENTRY}.{index}", "i", str(CREATE_AND_WAIT))
    return err == "noError"


@pytest.fixture
def images(stack):
    stack.copy_samples("compatible.img", "incompatible.img", "malformed.img")
    return stack


@pytest.mark.parametrize("name_first", [False, True])
def test_create_and_go_with_name_in_one_set(images, name_first):
    stack = images
    entry = (f"{ENTRY}.7", "i", str(CREATE_AND_GO))
    name = (f"{NAME}.7", "s", "flash:images/incompatible.img")
    err, done = snmpset(stack, *(name + entry if name_first else entry + name))
    assert err == "noError", done.stdout + done.stderr
    assert stack.wait_final(7) == 3  # incompatible
    done = stack.snmp("snmpget", f"{NAME}.7", f"{ENTRY}.7", check=True)
    assert [v for _, _, v in parse(done.stdout)] == [str(stack.flash / "images/incompatible.img"), ACTIVE]
    done = stack.snmp("snmpwalk", f"{CAP_REQ}.7", check=True)
    assert {v for _, _, v in parse(done.stdout)} == {1, 2}
    # the agent's standard output carries the handler's lines
    assert stack.agent_log.wait_for(lambda l: "Activating the entry (index = 7, )" in l, timeout=2)


def test_create_and_wait_name_then_activate(images):
    stack = images
    assert snmpset(stack, f"{ENTRY}.3", "i", str(CREATE_AND_WAIT))[0] == "noError"
    assert not stack.service_holds(3), "a waiting row is not sent to the service"
    assert "No Such Instance" in stack.snmp("snmpget", f"{STATUS}.3").stdout
    assert snmpset(stack, f"{NAME}.3", "s", "flash:/images/compatible.img")[0] == "noError"
    assert snmpset(stack, f"{ENTRY}.3", "i", str(ACTIVE))[0] == "noError"
    assert stack.wait_final(3) == 2  # compatible
    done = stack.snmp("snmpget", f"{ENTRY}.3", f"{NAME}.3", check=True)
    assert [v for _, _, v in parse(done.stdout)] == [ACTIVE, str(stack.flash / "images/compatible.img")]


def test_destroy_of_a_row_made_earlier(images):
    stack = images
    assert snmpset(stack, f"{ENTRY}.4", "i", "4", f"{NAME}.4", "s", "flash:images/malformed.img")[0] == "noError"
    assert stack.wait_final(4) == 4  # failed
    assert snmpset(stack, f"{ENTRY}.4", "i", str(DESTROY))[0] == "noError"
    assert not stack.service_holds(4)
    done = stack.snmp("snmpwalk", f"{CAP_TEXT}.4", check=True)
    assert [row for row in parse(done.stdout) if row[1] != "EXCEPTION"] == []
    # the destroyed row stays pending: the first new create is refused, the second accepted
    assert snmpset(stack, f"{ENTRY}.4", "i", "4")[0] == "inconsistentValue"
    assert snmpset(stack, f"{ENTRY}.4", "i", "4", f"{NAME}.4", "s", "flash:images/compatible.img")[0] == "noError"
    assert stack.wait_final(4) == 2


REFUSALS = [
    # (name, varbinds for index N, the error the agent sends)
    ("zero", lambda n: [f"{ENTRY}.{n}", "i", "0"], "wrongValue"),
    ("notReady", lambda n: [f"{ENTRY}.{n}", "i", "3"], "wrongValue"),
    ("seven", lambda n: [f"{ENTRY}.{n}", "i", "7"], "wrongValue"),
    ("negative", lambda n: [f"{ENTRY}.{n}", "i", "-1"], "wrongValue"),
    ("string status", lambda n: [f"{ENTRY}.{n}", "s", "4"], "wrongType"),
    ("integer name", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "i", "1"], "wrongType"),
    ("256 octets", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "s", "flash:" + "a" * 250], "wrongLength"),
    ("notInService", lambda n: [f"{ENTRY}.{n}", "i", "2"], "genErr"),
    ("destroy, no row", lambda n: [f"{ENTRY}.{n}", "i", "6"], "genErr"),
    ("dot-dot", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "s", "flash:images/../../etc/passwd"], "wrongValue"),
    ("encoded dot-dot", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "s", "flash:%2e%2e/x.img"], "wrongValue"),
    ("unknown scheme", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "s", "http://h/x.img"], "wrongValue"),
    ("name, no row", lambda n: [f"{NAME}.{n}", "s", "flash:images/compatible.img"], "noSuchName"),
    # a name the row cannot carry whole: its text would end at the zero octet
    ("zero octet inside the name", lambda n: [f"{ENTRY}.{n}", "i", "4", f"{NAME}.{n}", "x",
                                              b"flash:images/compatible.img\0/../x.img".hex()], "wrongValue"),
    ("zero octet ending the name", lambda n: [f"{NAME}.{n}", "x", b"flash:images/compatible.img\0".hex(),
                                              f"{ENTRY}.{n}", "i", "4"], "wrongValue"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_no_pending_row(images, case):
    stack = images
    _, varbinds, expected = case
    err, done = snmpset(stack, *varbinds(20))
    assert err == expected, done.stdout + done.stderr
    assert not stack.service_holds(20)
    assert no_pending_row(stack, 20)


def test_zero_octet_in_the_name_of_a_waiting_row_is_refused(images):
    """The refusal comes before the row is touched: the row keeps the name
    it had, and activating it checks that one."""
    stack = images
    assert snmpset(stack, f"{ENTRY}.22", "i", str(CREATE_AND_WAIT), f"{NAME}.22", "s",
                   "flash:images/incompatible.img")[0] == "noError"
    err, done = snmpset(stack, f"{NAME}.22", "x", b"flash:images/compatible.img\0".hex())
    assert err == "wrongValue", done.stdout + done.stderr
    assert snmpset(stack, f"{ENTRY}.22", "i", str(ACTIVE))[0] == "noError"
    assert stack.wait_final(22) == 3  # incompatible: the name from before
    done = stack.snmp("snmpget", f"{NAME}.22", check=True)
    assert [v for _, _, v in parse(done.stdout)] == [str(stack.flash / "images/incompatible.img")]


def test_symlink_out_of_the_root_is_refused(images):
    stack = images
    (stack.flash / "images" / "escape.img").symlink_to("/etc/passwd")
    err, _ = snmpset(stack, f"{ENTRY}.21", "i", "4", f"{NAME}.21", "s", "flash:images/escape.img")
    assert err == "wrongValue"
    assert no_pending_row(stack, 21)


def test_create_and_go_on_a_row_the_service_holds(images):
    stack = images
    assert snmpset(stack, f"{ENTRY}.30", "i", "4", f"{NAME}.30", "s", "flash:images/compatible.img")[0] == "noError"
    assert snmpset(stack, f"{ENTRY}.30", "i", "4")[0] == "inconsistentValue"
    # the service refuses a second ADD of an index it holds: active on the
    # still-pending row sends one, and the SET fails with genErr
    assert snmpset(stack, f"{ENTRY}.30", "i", "1")[0] == "genErr"
    assert stack.service_holds(30)
    # ... and the failed SET removed the pending row, so destroy now has none
    assert snmpset(stack, f"{ENTRY}.30", "i", "6")[0] == "genErr"


def test_new_create_on_a_pending_row_is_refused_once(images):
    stack = images
    assert snmpset(stack, f"{ENTRY}.31", "i", "5")[0] == "noError"
    assert snmpset(stack, f"{ENTRY}.31", "i", "5")[0] == "inconsistentValue"
    assert snmpset(stack, f"{ENTRY}.31", "i", "5")[0] == "noError"


def test_writes_through_pysnmp(images):
    from pysnmp.hlapi import (CommunityData, ContextData, Integer32, ObjectIdentity, ObjectType, OctetString,
                              SnmpEngine, UdpTransportTarget, setCmd)
    stack = images
    engine = SnmpEngine()
    target = UdpTransportTarget(("127.0.0.1", stack.port), timeout=3, retries=0)

    def pyset(*pairs):
        err_ind, err_stat, _, _ = next(setCmd(engine, CommunityData(stack.community), target, ContextData(),
                                              *[ObjectType(ObjectIdentity(o), v) for o, v in pairs]))
        assert not err_ind
        return err_stat.prettyPrint() if err_stat else "noError"

    assert pyset((f"{NAME}.40", OctetString("flash:images/incompatible.img")), (f"{ENTRY}.40", Integer32(4))) == "noError"
    assert stack.wait_final(40) == 3
    assert pyset((f"{ENTRY}.40", Integer32(6))) == "noError"
    assert not stack.service_holds(40)
    assert pyset((f"{ENTRY}.41", Integer32(7))) == "wrongValue"
    assert pyset((f"{ENTRY}.41", Integer32(2))) == "genErr"
