"""imagecheckd's store through the real agent: the findings budget with a
realistic catalog and the memory the service holds under it, the ageing of
finished operations, and the database that keeps every check across a
kill -9 (and what happens to a damaged one)."""
import json
import pathlib
import re
import sqlite3
import struct
import time

import pytest

from snmpout import parse
from stack import (
    CAP_REQ, CAP_TEXT, COMPATIBLE, DESCR, ENTRY, FAILED, INCOMPATIBLE, IN_PROGRESS, SAMPLES, SANITIZED, STATUS,
    Stack)
from test_faults import HANG_S, IMAGES, ask, create, snmpset

ERR_BUDGET = 0x49430009
IMAGE_MAGIC = 0x56494D47  # "VIMG"
FEATURES, CAPS_PER_FEATURE = 100, 100  # a catalog of 10,000 running capabilities
BUDGET = 8 << 20
# What the service may hold beyond the budget: its code, the catalog in
# memory, the threads' stacks, what the allocator keeps. Without a budget
# the checks below hold 8.8 MB each.
FIXED_OVERHEAD = 12 << 20


def write_catalog(path, features=FEATURES):
    features = [{"featureIndex": 20001 + f, "name": f"feature-{f}",
                 "capabilities": [{"capIndex": c + 1, "name": f"f{f}-capability-{c}",
                                   "requirement": "strict" if c % 2 else "loose"}
                                  for c in range(CAPS_PER_FEATURE)]}
                for f in range(features)]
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
        statuses.append(stack.wait_final(index, wait=HANG_S))
        if statuses[-1] != INCOMPATIBLE:
            break
    over = len(statuses)
    assert statuses[-1] == FAILED and len(statuses) > 5, statuses
    assert set(statuses[:-1]) == {INCOMPATIBLE}

    # The check that reached it holds one finding that says so; the ones
    # before keep all of theirs.
    done = ask(stack, "snmpwalk", f"{DESCR}.{over}")
    rows = parse(done.stdout)
    assert len(rows) == 1, done.stdout[:2000]
    assert rows[0][0] == f"{DESCR}.{over}.1.1"
    assert rows[0][2].startswith("Image check failed. findings budget reached: the check found 10000 finding(s)")
    assert ask(stack, "snmpget", f"{CAP_TEXT}.1.20100.100").stdout.count("f99-capability-99") == 1
    assert stack.daemon_log.wait_for(lambda l: f"operation {over}: findings budget reached" in l, timeout=5)

    # What is left is used up by operations of one finding each (their
    # image name is empty), added straight at the service; then an ADD
    # through the agent is refused, and so is every further one.
    index = over + 1
    for _ in range(2000):
        result = stack.service_add(index)
        if result == ERR_BUDGET:
            break
        assert result == 0
        index += 1
    else:
        raise AssertionError("the budget never refused an ADD")
    assert create(stack, index, "bare.img") == "genErr"
    assert ask(stack, "snmpget", f"{STATUS}.{index}").stdout.count("No Such Instance") == 1
    assert stack.daemon_log.wait_for(
        lambda l: f"operation {index}: ADD" in l and "findings budget max_findings_bytes used up" in l, timeout=5)

    held = rss_bytes(stack.daemon.pid)
    if not SANITIZED:
        assert held < baseline + BUDGET + FIXED_OVERHEAD, (baseline, held)

    # A delete gives its bytes back: the refused index is accepted after it.
    assert snmpset(stack, f"{ENTRY}.1", "i", "6") == "noError"
    assert stack.service_add(index) == 0


# -- ageing of finished operations

@pytest.mark.timing_bound
def test_finished_operations_age_out_and_free_their_places(tmp_path):
    stack = Stack(tmp_path)
    stack.copy_samples(*IMAGES)
    stack.daemon_conf.write_text(f"catalog = {SAMPLES / 'catalog.json'}\nmax_operations = 2\nmax_finished_age = 1\n")
    try:
        stack.start_daemon()
        stack.start_agent()
        for index, image in ((1, "incompatible.img"), (2, "compatible.img")):
            assert create(stack, index, image) == "noError"
        started = time.monotonic()
        assert stack.wait_final(1, wait=HANG_S) == INCOMPATIBLE
        assert create(stack, 3, "compatible.img") == "genErr", "max_operations are held"

        # Gone within the age and a worker's wake-up, findings with them.
        for index in (1, 2):
            assert stack.daemon_log.wait_for(
                lambda l: f"operation {index}: finished more than max_finished_age (1 s) ago; removed" in l,
                timeout=10), stack.daemon_log.text()
        assert time.monotonic() - started >= 0.9
        assert "No Such Instance" in ask(stack, "snmpget", f"{STATUS}.1").stdout
        rows = parse(ask(stack, "snmpgetnext", DESCR).stdout)
        assert not rows or not rows[0][0].startswith(f"{DESCR}."), rows
        assert create(stack, 3, "compatible.img") == "noError"
    finally:
        stack.stop()


# -- the database: kill -9 in the middle of many checks, restart

PERSIST_FEATURES = 20  # 2,000 capabilities: each check lacking them takes a few ms to record


def expected_findings(image):
    """{(feature, cap): capReq} that a check of `image` leaves."""
    lacking = {"bare.img": range(PERSIST_FEATURES), "half.img": range(0, PERSIST_FEATURES, 2),
               "full.img": ()}.get(image)
    if lacking is None:
        return {(1, 1): 3}  # failed: the image does not exist
    return {(20001 + f, c + 1): 1 if c % 2 else 2 for f in lacking for c in range(CAPS_PER_FEATURE)}


def expected_status(image):
    return {"bare.img": INCOMPATIBLE, "half.img": INCOMPATIBLE, "full.img": COMPATIBLE}.get(image, FAILED)


def bulkwalk(stack, column):
    done = ask(stack, "snmpbulkwalk", "-Cr50", column)
    assert done.returncode == 0, done.stderr
    return parse(done.stdout)


def agent_statuses(stack):
    return {int(oid.rsplit(".", 1)[1]): value for oid, _, value in bulkwalk(stack, STATUS)}


def service_status(stack, index):
    record = stack.service_record(index)
    assert record is not None, f"imagecheckd holds no operation {index}"
    return record["status"]


@pytest.fixture
def persist_stack(tmp_path):
    stack = Stack(tmp_path)
    write_catalog(tmp_path / "catalog.json", PERSIST_FEATURES)
    (stack.flash / "images").mkdir()
    write_image(stack.flash / "images" / "bare.img")
    for name, features in (("half.img", range(1, PERSIST_FEATURES, 2)), ("full.img", range(PERSIST_FEATURES))):
        manifest = {"image": {"name": "test", "version": "1"},
                    "features": [{"name": f"feature-{f}",
                                  "capabilities": [f"f{f}-capability-{c}" for c in range(CAPS_PER_FEATURE)]}
                                 for f in features]}
        data = json.dumps(manifest).encode()
        (stack.flash / "images" / name).write_bytes(struct.pack(">III", IMAGE_MAGIC, 1, len(data)) + data)
    stack.daemon_conf.write_text(f"catalog = {tmp_path / 'catalog.json'}\nworkers = 1\n")
    try:
        yield stack
    finally:
        stack.stop()


def test_kill_9_in_the_middle_of_many_checks_then_restart(persist_stack):
    stack = persist_stack
    stack.start_daemon()
    images = ["bare.img", "full.img", "missing.img", "half.img"]
    checks = {index: images[index % 4] for index in range(1, 33)}
    for index, image in checks.items():
        result = stack.service_add(index, str(stack.flash / "images" / image))
        assert result == 0, hex(result)

    # Kill -9 once a few checks have ended and most are still queued.
    for _ in range(2000):
        before = {index: service_status(stack, index) for index in checks}
        if sum(s != IN_PROGRESS for s in before.values()) >= 4:
            break
        time.sleep(0.002)
    stack.kill_daemon()
    finished = {index for index, s in before.items() if s != IN_PROGRESS}
    assert 4 <= len(finished) < len(checks) - 4, before

    stack.start_daemon()
    line = stack.daemon_log.wait_for(lambda l: "operation(s) read back" in l)
    assert f"{len(checks)} operation(s) read back" in line, line
    assert int(re.search(r"(\d+) in progress queued again", line).group(1)) >= 1, line
    stack.start_agent()

    # What had ended reads back through the agent as it was; the rest ran
    # again and reads as a fresh check of its image.
    statuses = agent_statuses(stack)
    assert set(statuses) == set(checks)
    for index in finished:
        assert statuses[index] == before[index] == expected_status(checks[index]), index
    for index in checks:
        assert stack.wait_final(index, wait=HANG_S) == expected_status(checks[index]), index
    findings = {}
    for oid, _, value in bulkwalk(stack, CAP_REQ):
        index, feature, cap = map(int, oid.rsplit(".", 3)[1:])
        findings.setdefault(index, {})[(feature, cap)] = value
    for index, image in checks.items():
        assert findings.get(index, {}) == expected_findings(image), index
    descr = dict((oid, value) for oid, _, value in bulkwalk(stack, DESCR + ".2"))
    assert descr[f"{DESCR}.2.1.1"] == (
        f"Image check failed. cannot open {stack.flash / 'images' / 'missing.img'}: No such file or directory")
    assert list(descr) == [f"{DESCR}.2.1.1"]
    ((_, _, text),) = parse(ask(stack, "snmpget", f"{DESCR}.4.20001.2").stdout)
    assert text == ("Image lacks feature feature-0. Disable f0-capability-1 of feature-0 before the upgrade: "
                    "the image does not provide feature-0")


def corrupt_pages(path):
    with open(path, "r+b") as f:
        f.seek(4096)
        f.write(b"\xa5" * 8192)


def foreign_schema(path):
    path.unlink()
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes(text)")


@pytest.mark.parametrize("damage", [
    ("not a database", lambda p: p.write_bytes(b"this is not a database " * 400)),
    ("damaged pages", corrupt_pages),
    ("another schema", foreign_schema),
], ids=lambda d: d[0])
def test_damaged_database_is_moved_aside_with_a_message(persist_stack, damage):
    stack = persist_stack
    database = stack.tmp / "operations.db"
    stack.start_daemon()
    for index in (1, 2):
        assert stack.service_add(index, str(stack.flash / "images" / "half.img")) == 0
    for index in (1, 2):
        stack.wait_service_final(index)
    stack.stop_daemon()
    assert stack.daemon.returncode == 0
    damage[1](database)
    damaged = database.read_bytes()

    stack.start_daemon()
    line = stack.daemon_log.wait_for(lambda l: "is damaged" in l)
    m = re.fullmatch(rf"imagecheckd: database {re.escape(str(database))} is damaged \((.+)\); "
                     rf"moved aside to ({re.escape(str(database))}\.damaged-\d{{8}}T\d{{6}}Z); "
                     r"starting with an empty one", line or "")
    assert m, stack.daemon_log.text()
    assert pathlib.Path(m.group(2)).read_bytes() == damaged, "the damaged file is kept as it was"
    assert "0 operation(s) read back" in stack.daemon_log.wait_for(lambda l: "read back" in l)
    assert stack.service_add(3, str(stack.flash / "images" / "full.img")) == 0
    stack.stop_daemon()
    stack.start_daemon()
    assert "1 operation(s) read back" in stack.daemon_log.wait_for(lambda l: "read back" in l)


# -- the summary of each check, kept across restarts

def expected_summary(stack, image):
    findings = expected_findings(image).values()
    failed = expected_status(image) == FAILED
    return {"status": expected_status(image),
            "strictCount": 0 if failed else sum(req == 1 for req in findings),
            "looseCount": 0 if failed else sum(req == 2 for req in findings),
            "reason": f"cannot open {stack.flash / 'images' / image}: No such file or directory" if failed else ""}


@pytest.mark.parametrize("restart", ["stop", "kill -9"])
def test_summary_of_a_finished_check_keeps_its_times_across_a_restart(persist_stack, restart):
    stack = persist_stack
    checks = {1: "half.img", 2: "missing.img", 3: "full.img", 4: "bare.img"}
    before_add = time.time_ns() // 1_000_000
    stack.start_daemon()
    for index, image in checks.items():
        assert stack.service_add(index, str(stack.flash / "images" / image)) == 0
    for index in checks:
        stack.wait_service_final(index)
    finished = time.time_ns() // 1_000_000
    summaries = {index: stack.service_summary(index) for index in checks}
    for index, image in checks.items():
        summary = summaries[index]
        assert {k: summary[k] for k in ("status", "strictCount", "looseCount", "reason")} == \
            expected_summary(stack, image), index
        assert before_add <= summary["startedMs"] <= summary["endedMs"] <= finished, summary

    if restart == "stop":
        stack.stop_daemon()
    else:
        stack.kill_daemon()
    stack.start_daemon()
    assert f"{len(checks)} operation(s) read back, 0 in progress" in stack.daemon_log.wait_for(
        lambda l: "read back" in l)
    assert {index: stack.service_summary(index) for index in checks} == summaries


# A device that ran a service of the previous database version keeps its
# checks when it is upgraded; their start times read as not known (0).
def test_a_database_of_the_previous_version_is_kept_on_upgrade(persist_stack):
    stack = persist_stack
    database = stack.tmp / "operations.db"
    with sqlite3.connect(database) as db:
        db.executescript(
            "CREATE TABLE operations(op_index INTEGER PRIMARY KEY, generation INTEGER NOT NULL,"
            " image_name BLOB NOT NULL, entry_status INTEGER NOT NULL, status INTEGER NOT NULL,"
            " finished_ms INTEGER NOT NULL, failure BLOB NOT NULL);"
            "CREATE TABLE findings(op_index INTEGER NOT NULL, feature_index INTEGER NOT NULL,"
            " cap_index INTEGER NOT NULL, feature_name BLOB NOT NULL, cap_name BLOB NOT NULL,"
            " cap_req INTEGER NOT NULL, kind INTEGER NOT NULL,"
            " PRIMARY KEY(op_index, feature_index, cap_index)) WITHOUT ROWID;"
            f"INSERT INTO operations VALUES(5, 1, x'', 1, 3, {time.time_ns() // 1_000_000}, x'');"
            "INSERT INTO findings VALUES(5, 20001, 1, CAST('feature-0' AS BLOB), CAST('c' AS BLOB), 1, 1);"
            "INSERT INTO findings VALUES(5, 20001, 2, CAST('feature-0' AS BLOB), CAST('d' AS BLOB), 2, 1);"
            "INSERT INTO findings VALUES(5, 20001, 3, CAST('feature-0' AS BLOB), CAST('e' AS BLOB), 2, 1);"
            "PRAGMA user_version = 1;")
    stack.start_daemon()
    assert "1 operation(s) read back" in stack.daemon_log.wait_for(lambda l: "read back" in l)
    assert "is damaged" not in stack.daemon_log.text()
    summary = stack.service_summary(5)
    assert (summary["status"], summary["startedMs"], summary["strictCount"], summary["looseCount"]) == \
        (INCOMPATIBLE, 0, 1, 2), summary
    assert summary["endedMs"] > 0
    assert stack.service_add(6, str(stack.flash / "images" / "full.img")) == 0
    stack.wait_service_final(6)
    stack.stop_daemon()
    stack.start_daemon()
    assert "2 operation(s) read back" in stack.daemon_log.wait_for(lambda l: "read back" in l)
    assert stack.service_summary(5) == summary
    assert stack.service_summary(6)["startedMs"] > 0
