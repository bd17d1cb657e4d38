"""The module on a platform that exports only the calls a MIB module needs
(the minimal platform of platform/minimal/, which snmpd finds first through
LD_LIBRARY_PATH): it loads, answers the read and write cases as it does on
the full platform, and its event history holds the same texts, though it
formats each record itself there and keeps its built-in settings."""

from snmpout import parse
from stack import (
    ACTIVE, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY, ENTRY, MINIMAL_PLATFORM_IN_BUILD, NAME, REG_OID,
    RESULTS_COLUMN, STATUS, Stack, build_of)
import stack as stack_module



def snmpset(stack, *varbinds):
    return stack.snmpset(*varbinds)


def with_tmp_named(value, tmp):
    """`value` with the test's folder `tmp` written as TMP in every text."""
    if isinstance(value, str):
        return value.replace(str(tmp), "TMP")
    if isinstance(value, (list, tuple)):
        return type(value)(with_tmp_named(v, tmp) for v in value)
    return value


def read(stack, tool, *oids):
    return parse(stack.snmp(tool, *oids, check=True).stdout)


def read_and_write_cases(stack):
    """Creates, reads and destroys checks through the agent, and returns
    every answer, with the test's folder written as TMP."""
    stack.copy_samples("compatible.img", "incompatible.img")
    answers = [
        # a check created with createAndGo and its image name in one SET
        snmpset(stack, f"{ENTRY}.7", "i", str(CREATE_AND_GO), f"{NAME}.7", "s", "flash:images/incompatible.img"),
        # a row created and waiting, named, then activated
        snmpset(stack, f"{ENTRY}.8", "i", str(CREATE_AND_WAIT)),
        snmpset(stack, f"{NAME}.8", "s", "flash:images/compatible.img"),
        snmpset(stack, f"{ENTRY}.8", "i", str(ACTIVE)),
        # refused writes: a URI out of its storage area, a name for no row
        snmpset(stack, f"{ENTRY}.9", "i", str(CREATE_AND_GO), f"{NAME}.9", "s", "flash:../etc/passwd"),
        snmpset(stack, f"{NAME}.10", "s", "flash:images/compatible.img"),
    ]
    # asked of the service itself, so that the agent's trace lines do not
    # depend on how long the checks took
    stack.wait_service_final(7)
    stack.wait_service_final(8)
    answers += [
        read(stack, "snmpget", f"{STATUS}.7", f"{NAME}.7", f"{STATUS}.8", f"{STATUS}.9"),
        read(stack, "snmpwalk", RESULTS_COLUMN),
        read(stack, "snmpbulkwalk", STATUS),
        snmpset(stack, f"{ENTRY}.7", "i", str(DESTROY)),
        snmpset(stack, f"{ENTRY}.8", "i", str(DESTROY)),
        read(stack, "snmpget", f"{STATUS}.7", f"{STATUS}.8"),
        read(stack, "snmpwalk", REG_OID),
    ]
    return with_tmp_named(answers, stack.tmp)


def run_on(tmp, minimal):
    stack = Stack(tmp, minimal_platform=minimal)
    try:
        stack.start_daemon()
        stack.start_agent()
        # dlmod has loaded the module (or said why not) by the time snmpd is up
        log = stack.agent_log.text()
        assert "undefined symbol" not in log and "dlopen" not in log, log
        answers = read_and_write_cases(stack)
        libraries = stack.platform_libraries()
    finally:
        stack.stop()
    texts = with_tmp_named(stack.history_texts(), tmp)
    return answers, libraries, texts


def test_module_on_the_minimal_platform_answers_and_traces_as_on_the_full_one(agent_arch, tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "minimal").mkdir()
    full_answers, full_libraries, full_texts = run_on(tmp_path / "full", minimal=False)
    answers, libraries, texts = run_on(tmp_path / "minimal", minimal=True)

    minimal_folder = build_of(stack_module.MODULE) / MINIMAL_PLATFORM_IN_BUILD
    assert len(libraries) == 4 and all(lib.startswith(f"{minimal_folder}/") for lib in libraries), libraries
    assert not any(lib.startswith(f"{minimal_folder}/") for lib in full_libraries), full_libraries
    assert full_answers[0] == "noError" and full_answers[4] == "wrongValue", full_answers
    assert answers == full_answers
    assert any("MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT" in t for t in full_texts), full_texts
    assert texts == full_texts
