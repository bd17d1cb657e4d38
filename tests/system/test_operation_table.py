"""The operation table through the real agent: snmpd loads the module with
dlmod and every read reaches imagecheckd over the request channel."""
import time

import pytest

import cmi_frame
import wire
from snmpout import generr, parse
from stack import ENTRY, NAME, OP_COLUMN, REG_OID, START_TIME, STATUS

COLUMNS = {2: "imageName", 3: "status", 4: "entryStatus"}


def add_operation(stack, index, name, entry_status=4):
    result = stack.service_add(index, name, entry_status)
    assert result == 0, f"ADD {index} refused with {result:#x}"


def service_rows(stack):
    """What imagecheckd holds, read over the channel in index order."""
    rows, index = [], 0
    for _ in range(1000):
        result, reply = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_GETNEXT, wire.op_record(index))
        if result != 0:
            return rows
        row = wire.parse_op(reply)
        assert row["index"] > index
        rows.append(row)
        index = row["index"]
    raise AssertionError("read-next never ended")


def settle(stack, count):
    """Waits (bounded) until the service's checks have left 'in progress',
    so that the values do not change between the two reads compared."""
    for _ in range(100):
        rows = service_rows(stack)
        if len(rows) == count and all(r["status"] != 1 for r in rows):
            return rows
        time.sleep(0.05)
    return service_rows(stack)


@pytest.fixture
def held(stack):
    for index, name in [(3, "/images/a.img"), (7, "/images/b.img"), (12, "/images/c.img")]:
        add_operation(stack, index, str(stack.flash) + name, entry_status=4)
    return settle(stack, 3)


def expected_walk(rows, column):
    return [(f"{OP_COLUMN}.{column}.{r['index']}", r[COLUMNS[column]]) for r in rows]


def test_load_lines_on_agent_output(stack):
    lines = [l for l in stack.agent_log.lines if l.startswith("DEBUG :")]
    # The loader runs the constructor, then dlmod calls init_image_check
    # itself: the second registration is refused by the agent as a duplicate.
    assert lines[:5] == ["DEBUG : In lib_init ", "DEBUG : ENTER init_image_check ", "DEBUG : EXIT init_image_check ",
                         "DEBUG : ENTER init_image_check ", "DEBUG : EXIT init_image_check "]
    assert "duplicate registration" in stack.agent_log.text()


@pytest.mark.parametrize("column", sorted(COLUMNS))
def test_walk_each_column_with_net_snmp(stack, held, column):
    done = stack.snmp("snmpwalk", f"{OP_COLUMN}.{column}", check=True)
    got = [(oid, value) for oid, _, value in parse(done.stdout)]
    assert got == expected_walk(held, column)
    assert "No more variables" not in done.stdout and "Error" not in done.stderr


def test_walk_whole_table_is_in_column_then_index_order(stack, held):
    done = stack.snmp("snmpwalk", OP_COLUMN, check=True)
    got = [(oid, value) for oid, _, value in parse(done.stdout)]
    assert got == [pair for c in sorted(COLUMNS) for pair in expected_walk(held, c)]


def test_get_and_getnext(stack, held):
    first = held[0]
    done = stack.snmp("snmpget", f"{STATUS}.{first['index']}", f"{NAME}.{held[1]['index']}", check=True)
    assert [(t, v) for _, t, v in parse(done.stdout)] == [("INTEGER", first["status"]), ("STRING", held[1]["imageName"])]

    # read-next from the bare column, from an instance, and from before the table
    for start, want in [(ENTRY, first), (f"{ENTRY}.{first['index']}", held[1]),
                        (f"{ENTRY}.{held[1]['index']}.99", held[2]), (REG_OID, None)]:
        done = stack.snmp("snmpgetnext", start, check=True)
        ((oid, _, value),) = parse(done.stdout)
        if want is None:  # before the table: the first served column, image name
            assert oid == f"{NAME}.{first['index']}"
        else:
            assert (oid, value) == (f"{ENTRY}.{want['index']}", want["entryStatus"])


@pytest.mark.parametrize("oid_suffix", ["3.5", "3.0", "2.4294967295", "4.7.1", "1.3"])
def test_get_of_unknown_instance_is_no_such_instance(stack, held, oid_suffix):
    done = stack.snmp("snmpget", f"{OP_COLUMN}.{oid_suffix}")
    assert "No Such Instance" in done.stdout or "No Such Object" in done.stdout, done.stdout + done.stderr
    # column 1 is not served at all
    if oid_suffix.startswith("1."):
        assert "No Such Object" in done.stdout


def test_reads_through_pysnmp(stack, held):
    from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType, SnmpEngine,
                              UdpTransportTarget, getCmd, nextCmd)
    engine = SnmpEngine()
    target = UdpTransportTarget(("127.0.0.1", stack.port), timeout=3, retries=0)
    community = CommunityData(stack.community, mpModel=1)
    for column in sorted(COLUMNS):
        got = []
        for err_ind, err_stat, _, binds in nextCmd(engine, community, target, ContextData(),
                                                   ObjectType(ObjectIdentity(f"{OP_COLUMN}.{column}")),
                                                   lexicographicMode=False, maxRows=100):
            assert not err_ind and not err_stat
            for name, value in binds:
                got.append((str(name), value.prettyPrint() if column == 2 else int(value)))
        assert got == expected_walk(held, column)
    err_ind, err_stat, _, binds = next(getCmd(engine, community, target, ContextData(),
                                              ObjectType(ObjectIdentity(f"{STATUS}.999"))))
    assert not err_ind and not err_stat
    assert binds[0][1].__class__.__name__ == "NoSuchInstance"


@pytest.mark.timing_bound
def test_service_down_then_restarted(stack, held):
    stack.stop_daemon()
    started = time.monotonic()
    done = stack.snmp("snmpget", f"{STATUS}.{held[0]['index']}")
    assert generr(done.stderr), "a read the service could not answer fails: " + done.stdout + done.stderr
    assert time.monotonic() - started < 2.5, "the agent did not answer at once"  # generous: no hang
    assert stack.agent.poll() is None

    stack.start_daemon()
    add_operation(stack, 42, str(stack.flash) + "/again.img")
    rows = settle(stack, 1)
    done = stack.snmp("snmpget", f"{STATUS}.42", check=True)
    assert parse(done.stdout) == [(f"{STATUS}.42", "INTEGER", rows[0]["status"])]


DLMOD_STATUS = "1.3.6.1.4.1.2021.13.14.2.1.5"  # dlmodStatus: loaded(1), unload(5)


def test_dlmod_unload_leaves_agent_running(stack, held):
    done = stack.snmp("snmpwalk", DLMOD_STATUS, check=True)
    (entry,) = [oid for oid, _, value in parse(done.stdout) if value == 1]  # loaded(1)
    stack.snmp("snmpset", entry, "i", "5", check=True)
    assert stack.agent_log.wait_for(lambda l: l == "DEBUG : In lib_fini ")
    for _ in range(3):
        index = held[0]["index"]
        done = stack.snmp("snmpget", f"{STATUS}.{index}", f"{NAME}.{index}", f"{START_TIME}.{index}")
        assert done.stdout.count("No Such Object") == 3, done.stdout + done.stderr
        stack.snmp("snmpwalk", REG_OID, check=True)
        stack.snmp("snmpgetnext", NAME, check=True)
        stack.snmp("snmpgetnext", START_TIME, check=True)
    assert stack.agent.poll() is None
    unload = [l for l in stack.agent_log.lines if l.startswith("DEBUG :")][-5:]
    assert unload == ["DEBUG : ENTER deinit_image_check ", "DEBUG : EXIT deinit_image_check ",
                      "DEBUG : In lib_fini ", "DEBUG : ENTER deinit_image_check ", "DEBUG : EXIT deinit_image_check "]
