"""snmpd under valgrind memcheck, loading the normal module: one whole life of
the module in the agent, from load to unload and the agent's exit, with zero
memcheck errors.

The agent starts with the module, the three tables are walked, a check is created
and activated and another destroyed with snmpset, the module is unloaded
through the dlmod table and the agent stops. Memcheck counts invalid reads
and writes, uses of uninitialised values, bad frees, and definitely lost
blocks; valgrind-snmpd.supp (tests/support) holds the leaks of snmpd and
Net-SNMP themselves. Unloading the module before the exit matters: whatever
the module and the platform libraries still hold when they are unloaded is
then definitely lost. --keep-debuginfo names their frames after the unload.

Skipped against a sanitized build: valgrind cannot run the instrumented module.
"""
import shutil
import signal
import subprocess

import pytest

import stack as stack_module
from snmpout import parse
from stack import ENTRY, MODULE, NAME, OP_COLUMN, RESULTS_COLUMN, ROOT, START_TIME, STATUS, SUMMARY_COLUMN, Stack

SUPPRESSIONS = ROOT / "tests/support/valgrind-snmpd.supp"
DLMOD_TABLE = "1.3.6.1.4.1.2021.13.14.2.1"  # .2 name, .5 status: loaded(1) unloaded(2), write unload(5)
ERROR_EXIT = 97  # valgrind's exit status when it counted an error
WAIT_S = 15      # one response of the agent under memcheck
STOP_S = 120     # shutdown, unload of the other modules and the leak search


def instrumented(library):
    done = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True, timeout=30)
    return "libasan" in done.stdout


pytestmark = pytest.mark.skipif(not MODULE.exists() or instrumented(MODULE),
                                reason="needs the normal (not sanitized) module")


def snmp(stack, tool, *args):
    return stack.snmp(tool, *args, wait=WAIT_S)


def snmpset_ok(stack, *varbinds):
    done = snmp(stack, "snmpset", *varbinds)
    assert done.returncode == 0 and "Reason" not in done.stdout + done.stderr, done.stdout + done.stderr


def values(done):
    return [(oid, value) for oid, typ, value in parse(done.stdout) if typ != "EXCEPTION"]


def result_index(oid):
    _column, index, _feature, _cap = oid[len(RESULTS_COLUMN) + 1:].split(".")
    return int(index)


def final_status(stack, index):
    # each of memcheck's answers takes far longer than a plain agent's
    return stack.wait_final(index, timeout=120, wait=WAIT_S)


@pytest.fixture
def memcheck_stack(agent_arch, tmp_path, monkeypatch):
    """imagecheckd, and snmpd started under memcheck by a wrapper that the
    Stack runs in place of snmpd (exec keeps the process id)."""
    valgrind = shutil.which("valgrind")
    assert valgrind, "valgrind is not installed (scripts/debian-packages.txt)"
    log = tmp_path / "memcheck.log"
    wrapper = tmp_path / "snmpd-under-memcheck"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec {valgrind} --tool=memcheck --error-exitcode={ERROR_EXIT} --leak-check=full"
        " --show-leak-kinds=definite --errors-for-leak-kinds=definite --keep-debuginfo=yes --num-callers=40"
        f" --suppressions={SUPPRESSIONS} --log-file={log} {stack_module.SNMPD} \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(stack_module, "SNMPD", str(wrapper))
    s = Stack(tmp_path)
    s.copy_samples("compatible.img", "incompatible.img")
    s.memcheck_log = log
    try:
        s.start_daemon()
        s.start_agent()
        yield s
    finally:
        s.stop()


def test_module_life_under_memcheck(memcheck_stack):
    stack = memcheck_stack
    # create and go, in one SET with the name; then create, wait, name, activate
    snmpset_ok(stack, f"{ENTRY}.7", "i", "4", f"{NAME}.7", "s", "flash:images/incompatible.img")
    snmpset_ok(stack, f"{ENTRY}.8", "i", "5")
    snmpset_ok(stack, f"{NAME}.8", "s", "flash:images/compatible.img")
    snmpset_ok(stack, f"{ENTRY}.8", "i", "1")
    assert (final_status(stack, 7), final_status(stack, 8)) == (3, 2)  # incompatible, compatible

    op_walk = values(snmp(stack, "snmpwalk", OP_COLUMN))
    assert {oid.rsplit(".", 1)[1] for oid, _ in op_walk} == {"7", "8"}, op_walk
    results_walk = values(snmp(stack, "snmpwalk", RESULTS_COLUMN))
    assert {result_index(oid) for oid, _ in results_walk} == {7}, results_walk  # the compatible image has none
    summary_walk = values(snmp(stack, "snmpwalk", SUMMARY_COLUMN))
    assert [oid.rsplit(".", 1)[1] for oid, _ in summary_walk] == ["7", "8"] * 5, summary_walk

    snmpset_ok(stack, f"{ENTRY}.8", "i", "6")  # destroy
    assert "No Such Instance" in snmp(stack, "snmpget", f"{STATUS}.8").stdout

    names = values(snmp(stack, "snmpwalk", f"{DLMOD_TABLE}.2"))
    (n,) = [oid.rsplit(".", 1)[1] for oid, value in names if value == "image_check"]
    snmpset_ok(stack, f"{DLMOD_TABLE}.5.{n}", "i", "5")  # unload
    assert stack.agent_log.wait_for(lambda l: l == "DEBUG : In lib_fini ", timeout=WAIT_S), stack.agent_log.text()
    assert snmp(stack, "snmpget", f"{STATUS}.7", f"{START_TIME}.7").stdout.count("No Such Object") == 2

    stack.agent.send_signal(signal.SIGTERM)
    try:
        status = stack.agent.wait(STOP_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"snmpd under memcheck did not stop within {STOP_S} s")
    report = stack.memcheck_log.read_text(errors="replace")
    assert "ERROR SUMMARY: 0 errors" in report and status == 0, f"exit status {status}\n{report}"
