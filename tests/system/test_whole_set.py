"""A SET is applied as a whole or not at all. The agent runs ACTION for every
variable of a SET and, when one fails, UNDO for every variable: a check that
one variable started (its ADD accepted by the service) is deleted again, in
whatever order the variables come, and the manager gets the failure. Seen
through reads of the agent, the service itself and imagecheckd's log. A
destroy that a SET carried out stays done (the MIB's DESCRIPTION says so)."""

import pytest

from snmpout import parse
from stack import ENTRY, NAME, STATUS

IMAGE = "flash:images/compatible.img"


def snmpset(stack, *varbinds):
    return stack.snmpset(*varbinds)


def history(stack):
    done = stack.read_history()
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def held_indexes(stack):
    done = stack.snmp("snmpwalk", STATUS, check=True)
    return [int(oid.rsplit(".", 1)[1]) for oid, _, _ in parse(done.stdout)]


@pytest.fixture
def nine_held(stack):
    """Operation 9 held by the service, made through the agent."""
    stack.copy_samples("compatible.img")
    assert snmpset(stack, f"{ENTRY}.9", "i", "4", f"{NAME}.9", "s", IMAGE) == "noError"
    assert stack.service_holds(9)
    return stack


GO_601 = [f"{ENTRY}.601", "i", "4"]
NAME_601 = [f"{NAME}.601", "s", IMAGE]
ACTIVE_9 = [f"{ENTRY}.9", "i", "1"]  # the service refuses a second ADD of 9
ORDERS = {
    "create, name, failing": GO_601 + NAME_601 + ACTIVE_9,
    "failing, create, name": ACTIVE_9 + GO_601 + NAME_601,
    "name, failing, create": NAME_601 + ACTIVE_9 + GO_601,
}


@pytest.mark.parametrize("varbinds", ORDERS.values(), ids=ORDERS.keys())
def test_a_failed_set_leaves_no_check_behind(nine_held, varbinds):
    stack = nine_held
    assert snmpset(stack, *varbinds) == "genErr"

    assert not stack.service_holds(601)
    assert "No Such Instance" in stack.snmp("snmpget", f"{STATUS}.601").stdout
    assert held_indexes(stack) == [9], "only the check made before the SET"
    log = stack.daemon_log.text()
    add = log.find("operation 601: ADD")
    assert add >= 0, "the SET's ADD reached the service"
    assert log.find("operation 601: DELETE", add) > add, "and was withdrawn"
    withdrawn = [l for l in history(stack) if "DELETE withdrew the ADD of index=601" in l]
    assert len(withdrawn) == 1 and "level=100" in withdrawn[0]
    # nothing of 601 is left in the agent either: a new createAndGo is accepted at once
    assert snmpset(stack, *GO_601, *NAME_601) == "noError"
    assert stack.service_holds(601)


def test_activation_of_a_waiting_row_is_withdrawn_too(nine_held):
    stack = nine_held
    assert snmpset(stack, f"{ENTRY}.602", "i", "5", f"{NAME}.602", "s", IMAGE) == "noError"
    assert snmpset(stack, f"{ENTRY}.602", "i", "1", *ACTIVE_9) == "genErr"
    assert not stack.service_holds(602)
    assert held_indexes(stack) == [9]


def test_a_carried_out_destroy_stays_done(nine_held):
    stack = nine_held
    assert snmpset(stack, f"{ENTRY}.603", "i", "4", f"{NAME}.603", "s", IMAGE) == "noError"
    assert snmpset(stack, f"{ENTRY}.603", "i", "6", *ACTIVE_9) == "genErr"
    assert not stack.service_holds(603), "a DELETE that succeeded cannot be taken back"
    assert stack.service_holds(9)
