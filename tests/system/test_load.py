"""Load and soak of the whole system through the real agent, on loopback:
several managers at once (walkers of both tables beside creators and
destroyers of checks), and the memory of snmpd and imagecheckd over many
create-and-destroy cycles driven by the compiled load driver
(tests/load/imgchk_load; what it measures and the results: tests/load/LOAD.md).

Counts are bounded and can be raised by hand:

    IMGCHK_SOAK_CYCLES=1000000 IMGCHK_BUILD_DIR=build \\
        /usr/bin/python3 -m pytest -s tests/system/test_load.py -k soak

IMGCHK_SOAK_CYCLES (100000; 5000 in the sanitized run) cycles over 4
indexes, IMGCHK_SOAK_INDEXES (10000; 1000 sanitized) distinct indexes for
the pending row store's growth,
IMGCHK_LOAD_CHECKS (200) checks per creator, IMGCHK_LOAD_WALKS (40) walks per
walker. The driver is looked for at IMGCHK_LOAD_DRIVER, else in the build
directory under tests/load/.
"""
import os
import pathlib
import subprocess
import threading

import pytest

import cmi_frame
import stack as stack_module
import wire
from snmpout import parse
from stack import (
    BUILD, CAP_REQ, CAP_TEXT, COMPATIBLE, DESCR, ENTRY, FAILED, FEATURE_NAME, INCOMPATIBLE, NAME, REG_OID,
    SANITIZED, STATUS, Stack, memory_kib)

DRIVER = pathlib.Path(os.environ.get("IMGCHK_LOAD_DRIVER", BUILD / "tests/load/imgchk_load"))
SOAK_CYCLES = int(os.environ.get("IMGCHK_SOAK_CYCLES", "5000" if SANITIZED else "100000"))
SOAK_INDEXES = int(os.environ.get("IMGCHK_SOAK_INDEXES", "1000" if SANITIZED else "10000"))
CHECKS_PER_CREATOR = int(os.environ.get("IMGCHK_LOAD_CHECKS", "200"))
WALKS_PER_WALKER = int(os.environ.get("IMGCHK_LOAD_WALKS", "40"))
WARM_UP_CYCLES = 2000
MIB = 1024 * 1024

# What each sample image leaves: its status and its findings "F.C:R" in order
OUTCOMES = {
    "compatible.img": (COMPATIBLE, "-"),
    "incompatible.img": (INCOMPATIBLE, "1001.2:2,1002.3:1,1004.2:1,1005.1:1,1005.2:2"),
    "malformed.img": (FAILED, "1.1:3"),
}
CREATOR_IMAGES = ["compatible.img", "incompatible.img", "malformed.img", "incompatible.img"]


@pytest.fixture
def loaded(agent_arch, tmp_path, monkeypatch):
    """imagecheckd and snmpd with the module, logs bounded, sample images in
    flash:images/, and the load driver."""
    yield from loaded_stack(tmp_path, monkeypatch)


@pytest.fixture
def loaded_on_one_processor(agent_arch, tmp_path, monkeypatch):
    """`loaded`, with snmpd, imagecheckd and the driver all on one of the
    processors this test may use (each xdist worker its own). The soak
    measures memory, which does not depend on where the processes run; on
    one processor the channel's hand-offs between them need no spinning,
    and the soak costs half the processor time it costs spread out."""
    allowed = sorted(os.sched_getaffinity(0))
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    number = int(worker[2:]) if worker[2:].isdigit() else 0
    os.sched_setaffinity(0, {allowed[number % len(allowed)]})  # the processes started from here inherit it
    try:
        yield from loaded_stack(tmp_path, monkeypatch)
    finally:
        os.sched_setaffinity(0, allowed)


def loaded_stack(tmp_path, monkeypatch):
    assert DRIVER.exists(), (f"{DRIVER} is not built: cmake --build <build> --target imgchk_load "
                             f"(or cmake -S tests/load -B <build>/tests/load && cmake --build <build>/tests/load)")
    monkeypatch.setattr(stack_module.OutputLog, "keep", 2000)
    # the soak keeps a destroyed row per distinct index, more than the
    # module's default limit of pending rows
    stack = Stack(tmp_path, platform_extra=f"module.pending_rows.max = {min(2 * SOAK_INDEXES + 1000, 1000000)}\n")
    try:
        stack.start_daemon()
        stack.start_agent("dontLogTCPWrappersConnects yes\n")
        stack.copy_samples(*OUTCOMES)
        yield stack
    finally:
        stack.stop()


def driver_command(stack, mode, *args):
    return [str(DRIVER), mode, "--agent", f"udp:127.0.0.1:{stack.port}", "--community", stack.community,
            "--base", REG_OID, *map(str, args)]


def summary_of(output):
    (line,) = [l for l in output.splitlines() if l.startswith("summary ")]
    fields = dict(item.split("=", 1) for item in line.split()[1:])
    return {k: (float(v) if k == "seconds" else int(v) if v.isdigit() else v) for k, v in fields.items()}


def drive(stack, mode, *args, timeout=900):
    done = subprocess.run(driver_command(stack, mode, *args), capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr + stack.agent_log.text()[-2000:]
    return summary_of(done.stdout)


def service_holds_nothing(stack):
    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_GETNEXT, wire.op_record(0))
    return result != 0


# -- several managers at once

OP_TABLE, RESULTS_TABLE = f"{REG_OID}.1.1.1", f"{REG_OID}.1.1.2"
COLUMN_CHECKS = {
    NAME: lambda typ, v: typ == "STRING",
    STATUS: lambda typ, v: typ == "INTEGER" and 1 <= v <= 4,
    ENTRY: lambda typ, v: typ == "INTEGER" and v == 1,  # a held operation reads active
    FEATURE_NAME: lambda typ, v: typ == "STRING" and v != "",
    CAP_TEXT: lambda typ, v: typ == "STRING" and v != "",
    CAP_REQ: lambda typ, v: typ == "INTEGER" and v in (1, 2, 3),
    DESCR: lambda typ, v: typ == "STRING" and v != "",
}


def arcs(oid):
    return tuple(int(a) for a in oid.split("."))


def check_walk(table, rows, standing):
    """Rows of one walk: inside the table, strictly ascending, each value of
    its column's type and range, and every row of `standing` {oid: value}
    that lies in the table among them. Returns a problem or None."""
    seen = {oid: value for oid, _, value in rows}
    for oid, value in standing.items():
        if oid.startswith(table + ".") and seen.get(oid) != value:
            return f"standing row {oid} = {value!r} is missing or changed: {seen.get(oid)!r}"
    last = ()
    for oid, typ, value in rows:
        column = ".".join(oid.split(".")[:14])
        if not oid.startswith(table + ".") or column not in COLUMN_CHECKS:
            return f"{oid} is outside {table}"
        if arcs(oid) <= last:
            return f"{oid} does not come after the previous row"
        if not COLUMN_CHECKS[column](typ, value):
            return f"{oid} = {typ}: {value!r} is not a value of its column"
        last = arcs(oid)
    return None


def net_snmp_walker(stack, table_pair, creators, standing, problems, counts):
    for walk in range(WALKS_PER_WALKER):
        if walk >= 2 and all(c.poll() is not None for c in creators):
            return
        table = table_pair[walk % 2]
        done = stack.snmp("snmpbulkwalk", "-Cr10", table, timeout=120)
        if done.returncode != 0 or done.stderr:
            problems.append(f"snmpbulkwalk {table}: exit {done.returncode}: {done.stderr.strip()}")
            return
        problem = check_walk(table, parse(done.stdout), standing)
        if problem:
            problems.append(problem)
            return
        counts.append(len(parse(done.stdout)))


def pysnmp_walker(stack, creators, standing, problems, counts):
    from pysnmp.hlapi import (CommunityData, ContextData, Integer, ObjectIdentity, ObjectType, SnmpEngine,
                              UdpTransportTarget, bulkCmd)
    from pysnmp.proto.rfc1905 import EndOfMibView
    engine = SnmpEngine()
    target = UdpTransportTarget(("127.0.0.1", stack.port), timeout=5, retries=0)
    for walk in range(WALKS_PER_WALKER):
        if walk >= 2 and all(c.poll() is not None for c in creators):
            return
        table = (OP_TABLE, RESULTS_TABLE)[walk % 2]
        rows = []
        for err_ind, err_stat, _, binds in bulkCmd(engine, CommunityData(stack.community), target, ContextData(), 0,
                                                   10, ObjectType(ObjectIdentity(table)), lexicographicMode=False,
                                                   maxRows=100000):
            if err_ind or err_stat:
                problems.append(f"pysnmp walk of {table}: {err_ind or err_stat.prettyPrint()}")
                return
            for name, value in binds:
                if isinstance(value, EndOfMibView):
                    continue  # pysnmp's mark of a walk that left its table
                if isinstance(value, Integer):
                    rows.append((str(name), "INTEGER", int(value)))
                else:
                    rows.append((str(name), "STRING", value.asOctets().decode(errors="replace")))
        problem = check_walk(table, rows, standing)
        if problem:
            problems.append("pysnmp: " + problem)
            return
        counts.append(len(rows))


STANDING = range(50001, 50041)  # checks held all along, beside the creators' ones


def hold_standing_checks(stack):
    """Adds the standing checks of the incompatible image through the
    channel and returns the rows they must show in every walk."""
    path = str(stack.flash / "images" / "incompatible.img")
    for index in STANDING:
        result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD, wire.op_record(index, path))
        assert result == 0
    for index in STANDING:
        stack.wait_service_final(index)
    rows = {}
    for index in STANDING:
        rows.update({f"{NAME}.{index}": path, f"{STATUS}.{index}": INCOMPATIBLE,
                     f"{ENTRY}.{index}": 1})
        for finding in OUTCOMES["incompatible.img"][1].split(","):
            key, cap_req = finding.split(":")
            rows[f"{CAP_REQ}.{index}.{key}"] = int(cap_req)
    return rows


def test_several_managers_at_once(loaded):
    stack = loaded
    standing = hold_standing_checks(stack)
    creators = [subprocess.Popen(driver_command(stack, "checks", "--first", 1 + 10000 * k, "--count",
                                                CHECKS_PER_CREATOR, "--image", f"flash:images/{image}"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for k, image in enumerate(CREATOR_IMAGES)]
    problems, counts = [], []
    walkers = [threading.Thread(target=net_snmp_walker, args=(stack, pair, creators, standing, problems, counts))
               for pair in [(OP_TABLE, RESULTS_TABLE), (RESULTS_TABLE, OP_TABLE), (OP_TABLE, RESULTS_TABLE)]]
    walkers.append(threading.Thread(target=pysnmp_walker, args=(stack, creators, standing, problems, counts)))
    for w in walkers:
        w.start()
    outputs = []
    try:
        for creator in creators:
            outputs.append(creator.communicate(timeout=600))
    finally:
        for creator in creators:
            if creator.poll() is None:
                creator.kill()
                creator.wait(5)
        for w in walkers:
            w.join(600)
    assert not problems, problems
    assert len(counts) >= 2 * len(walkers), "every walker walked"
    print(f"\n{len(counts)} walks ({sum(counts)} values) beside {len(creators) * CHECKS_PER_CREATOR} checks")

    for k, ((out, err), image) in enumerate(zip(outputs, CREATOR_IMAGES)):
        assert creators[k].returncode == 0, err
        checks = [line.split() for line in out.splitlines() if line.startswith("check ")]
        assert len(checks) == CHECKS_PER_CREATOR
        status, findings = OUTCOMES[image]
        for _, index, got_status, got_findings in checks:
            assert (got_status, got_findings) == (f"status={status}", f"findings={findings}"), (image, index)
        summary = summary_of(out)
        assert summary["creates"] == summary["destroys"] == CHECKS_PER_CREATOR and summary["refused_once"] == 0
    for index in STANDING:
        result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_DELETE, wire.op_record(index))
        assert result == 0
    assert service_holds_nothing(stack), "every check was destroyed"
    assert stack.agent.poll() is None and stack.daemon.poll() is None


# -- memory over many create-and-destroy cycles


@pytest.mark.long_running
def test_soak_memory_over_create_and_destroy_cycles(loaded_on_one_processor):
    stack = loaded_on_one_processor
    agent, daemon = stack.agent.pid, stack.daemon.pid
    samples = []

    def sample(label, cycles):
        samples.append((label, cycles, *memory_kib(agent), *memory_kib(daemon)))

    drive(stack, "cycles", "--count", WARM_UP_CYCLES, "--first", 1, "--indexes", 4)
    sample("after warm-up", 0)
    chunk, done, seconds = max(1, SOAK_CYCLES // 10), 0, 0.0
    while done < SOAK_CYCLES:
        n = min(chunk, SOAK_CYCLES - done)
        s = drive(stack, "cycles", "--count", n, "--first", 1, "--indexes", 4)
        # every index already has its pending row: each create is refused once
        assert s["creates"] == s["destroys"] == s["refused_once"] == n, s
        done += n
        seconds += s["seconds"]
        sample("4 indexes", done)

    # distinct indexes: the first pass leaves one pending row per index; the
    # second pass reuses them (each refused create removes its row, the next
    # create puts it back), so only the first pass may grow
    first = 1_000_001
    s = drive(stack, "cycles", "--count", SOAK_INDEXES, "--first", first, "--indexes", SOAK_INDEXES)
    assert s["refused_once"] == 0 and s["creates"] == SOAK_INDEXES, s
    sample(f"{SOAK_INDEXES} new indexes", SOAK_INDEXES)
    s = drive(stack, "cycles", "--count", SOAK_INDEXES, "--first", first, "--indexes", SOAK_INDEXES)
    assert s["refused_once"] == SOAK_INDEXES, s
    sample(f"the same {SOAK_INDEXES} again", SOAK_INDEXES)

    print(f"\n{SOAK_CYCLES} cycles over 4 indexes in {seconds:.1f} s ({SOAK_CYCLES / seconds:.0f} cycles/s)")
    print(f"{'':28} {'cycles':>8} {'snmpd RSS':>10} {'anon':>8} {'imagecheckd RSS':>16} {'anon':>8}  (KiB)")
    for label, cycles, a_rss, a_anon, d_rss, d_anon in samples:
        print(f"{label:28} {cycles:8} {a_rss:10} {a_anon:8} {d_rss:16} {d_anon:8}")
    soak = [row for row in samples if row[0] in ("after warm-up", "4 indexes")]
    agent_growth = (max(r[2] for r in soak) - soak[0][2]) * 1024
    daemon_growth = (max(r[4] for r in samples) - samples[0][4]) * 1024
    per_index = (samples[-2][2] - soak[-1][2]) * 1024 / SOAK_INDEXES
    reuse_growth = (samples[-1][2] - samples[-2][2]) * 1024
    print(f"snmpd: {agent_growth / MIB:.2f} MiB over the cycles on 4 indexes; {per_index:.0f} bytes per new index; "
          f"{reuse_growth / MIB:.2f} MiB when the indexes come again; imagecheckd: {daemon_growth / MIB:.2f} MiB")

    assert stack.agent.poll() is None and stack.daemon.poll() is None
    if SANITIZED:
        return
    assert daemon_growth < 4 * MIB, "the service stays flat"
    assert agent_growth < 4 * MIB, "cycles over the same indexes keep the agent flat"
    assert per_index < 4096, "a pending row per index costs a few hundred bytes"
    assert reuse_growth < 2 * MIB, "one pending row per distinct index, not one per cycle"
