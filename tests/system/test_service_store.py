"""imagecheckd's store through the real agent: the findings budget with a
realistic catalog and the memory the service holds under it, and the ageing
of finished operations."""
import json
import struct
import time

import pytest

import cmi_frame
import wire
from snmpout import parse
from stack import OP_COLUMN, RESULTS_COLUMN, SAMPLES, Stack
from test_faults import FAILED, INCOMPATIBLE, ask, copy_images, create, snmpset, wait_final

ERR_BUDGET = 0x49430009
IMAGE_MAGIC = 0x56494D47  # "VIMG"
FEATURES, CAPS_PER_FEATURE = 100, 100  # a catalog of 10,000 running capabilities
BUDGET = 8 << 20
# What the service may hold beyond the budget: its code, the catalog in
# memory, the threads' stacks, what the allocator keeps. Without a budget
# the checks below hold 8.8 MB each.
FIXED_OVERHEAD = 12 << 20


def write_catalog(path):
    features = [{"featureIndex": 20001 + f, "name": f"feature-{f}",
                 "capabilities": [{"capIndex": c + 1, "name": f"f{f}-capability-{c}",
                                   "requirement": "strict" if c % 2 else "loose"}
                                  for c in range(CAPS_PER_FEATURE)]}
                for f in range(FEATURES)]
    path.write_text(json.dumps({"catalogFormat": 1, "features": features}))


def write_image(path, features=()):
    manifest = json.dumps({"image": {"name": "bare", "version": "1"},
                           "features": [{"name": n, "capabilities": []} for n in features]}).encode()
    path.write_bytes(struct.pack(">III", IMAGE_MAGIC, 1, len(manifest)) + manifest)


def rss_bytes(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def service_add(stack, index, name=""):
    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD, wire.op_record(index, name))
    return result


@pytest.fixture
def budget_stack(tmp_path):
    stack = Stack(tmp_path)
    write_catalog(tmp_path / "catalog.json")
    (stack.flash / "images").mkdir()
    write_image(stack.flash / "images" / "bare.img")
    stack.daemon_conf.write_text(f"catalog = {tmp_path / 'catalog.json'}\nmax_findings_bytes = {BUDGET}\n")
    try:
        stack.start_daemon()
        stack.start_agent()
        yield stack
    finally:
        stack.stop()


def test_findings_budget_ends_the_check_that_reaches_it_and_refuses_the_add_that_would_pass_it(budget_stack):
    stack = budget_stack
    baseline = rss_bytes(stack.daemon.pid)

    # Checks of an image that lacks all 10,000 capabilities, one after the
    # other, until one reaches the budget mid-way.
    statuses = []
    for index in range(1, 200):
        assert create(stack, index, "bare.img") == "noError"
        statuses.append(wait_final(stack, index))
        if statuses[-1] != INCOMPATIBLE:
            break
    over = len(statuses)
    assert statuses[-1] == FAILED and len(statuses) > 5, statuses
    assert set(statuses[:-1]) == {INCOMPATIBLE}

    # The check that reached it holds one finding that says so; the ones
    # before keep all of theirs.
    done = ask(stack, "snmpwalk", f"{RESULTS_COLUMN}.6.{over}")
    rows = parse(done.stdout)
    assert len(rows) == 1, done.stdout[:2000]
    assert rows[0][0] == f"{RESULTS_COLUMN}.6.{over}.1.1"
    assert rows[0][2].startswith("Image check failed. findings budget reached: the check found 10000 finding(s)")
    assert ask(stack, "snmpget", f"{RESULTS_COLUMN}.4.1.20100.100").stdout.count("f99-capability-99") == 1
    assert stack.daemon_log.wait_for(lambda l: f"operation {over}: findings budget reached" in l, timeout=5)

    # What is left is used up by operations of one finding each (their
    # image name is empty), added straight at the service; then an ADD
    # through the agent is refused, and so is every further one.
    index = over + 1
    for _ in range(2000):
        result = service_add(stack, index)
        if result == ERR_BUDGET:
            break
        assert result == 0
        index += 1
    else:
        raise AssertionError("the budget never refused an ADD")
    assert create(stack, index, "bare.img") == "genErr"
    assert ask(stack, "snmpget", f"{OP_COLUMN}.3.{index}").stdout.count("No Such Instance") == 1
    assert stack.daemon_log.wait_for(
        lambda l: f"operation {index}: ADD" in l and "findings budget max_findings_bytes used up" in l, timeout=5)

    held = rss_bytes(stack.daemon.pid)
    assert held < baseline + BUDGET + FIXED_OVERHEAD, (baseline, held)

    # A delete gives its bytes back: the refused index is accepted after it.
    assert snmpset(stack, f"{OP_COLUMN}.4.1", "i", "6") == "noError"
    assert service_add(stack, index) == 0


# -- ageing of finished operations

def test_finished_operations_age_out_and_free_their_places(tmp_path):
    stack = Stack(tmp_path)
    copy_images(stack)
    stack.daemon_conf.write_text(f"catalog = {SAMPLES / 'catalog.json'}\nmax_operations = 2\nmax_finished_age = 1\n")
    try:
        stack.start_daemon()
        stack.start_agent()
        for index, image in ((1, "incompatible.img"), (2, "compatible.img")):
            assert create(stack, index, image) == "noError"
        started = time.monotonic()
        assert wait_final(stack, 1) == INCOMPATIBLE
        assert create(stack, 3, "compatible.img") == "genErr", "max_operations are held"

        # Gone within the age and a worker's wake-up, findings with them.
        for index in (1, 2):
            assert stack.daemon_log.wait_for(
                lambda l: f"operation {index}: finished more than max_finished_age (1 s) ago; removed" in l,
                timeout=10), stack.daemon_log.text()
        assert time.monotonic() - started >= 0.9
        assert "No Such Instance" in ask(stack, "snmpget", f"{OP_COLUMN}.3.1").stdout
        rows = parse(ask(stack, "snmpgetnext", f"{RESULTS_COLUMN}.6").stdout)
        assert not rows or not rows[0][0].startswith(f"{RESULTS_COLUMN}.6."), rows
        assert create(stack, 3, "compatible.img") == "noError"
    finally:
        stack.stop()
