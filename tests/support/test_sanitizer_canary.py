"""The sanitized run's wiring reports faults in a module that snmpd loads with
dlmod: snmpd started through snmpd-with-sanitizers.sh loads sanitizer_canary.c
(built here with the build's compiler and sanitizer flags), a read or the load
commits one planted fault, and the report must land in the log directory with
the canary's own frames named, although the agent unloads the canary before
its leak report. The clean case shows that snmpd and the suppressions add no
report of their own. Run by scripts/sanitized-tests.sh, which sets the
environment (IMGCHK_SNMPD_PRELOAD, ASAN_OPTIONS, LSAN_OPTIONS, ...).
"""
import os
import re
import subprocess
import sys

import pytest

import sanitized_run
import sanitizer_report

sys.path.insert(0, str(sanitized_run.SYSTEM_TESTS))
import stack  # noqa: E402

pytestmark = pytest.mark.skipif(not os.environ.get("IMGCHK_SNMPD_PRELOAD"),
                                reason="part of scripts/sanitized-tests.sh, which sets the environment")

CANARY_SOURCE = sanitized_run.HERE / "sanitizer_canary.c"
CANARY_OID = "1.3.6.1.4.1.32473.9.99991"

CASES = [
    # (name, IMGCHK_CANARY_FAULT, object read, texts the report must hold, agent survives the read)
    ("clean", "", "4.0", [], True),
    ("leak at load", "load-leak", None, ["LeakSanitizer", "init_sanitizer_canary", "sanitizer_canary.c"], True),
    ("leak in a read", "", "3.0", ["LeakSanitizer", "canary_leak", "canary_read"], True),
    ("heap overflow in a read", "", "1.0", ["heap-buffer-overflow", "canary_heap_overflow", "canary_read"], False),
    ("signed overflow in a read", "", "2.0", ["__ubsan_handle_add_overflow", "canary_signed_overflow"], False),
]


def build_compiler():
    cache = stack.BUILD / "CMakeCache.txt"
    m = re.search(r"^CMAKE_C_COMPILER:\w+=(.+)$", cache.read_text(), re.M) if cache.exists() else None
    return m.group(1).strip() if m else "cc"


@pytest.fixture(scope="module")
def canary(tmp_path_factory):
    out = tmp_path_factory.mktemp("canary") / "libsanitizer_canary.so"
    done = subprocess.run([build_compiler(), "-shared", "-fPIC", "-g", "-O0", "-fsanitize=address,undefined",
                           "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer", "-o", str(out),
                           str(CANARY_SOURCE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return out


class CanaryStack(stack.Stack):
    """snmpd alone, loading the canary in place of the module."""

    def __init__(self, tmp, module, fault, log_dir):
        super().__init__(tmp)
        self.module = module
        for variable in sanitized_run.OPTION_VARIABLES:
            self.env[variable] = sanitized_run.with_log_path(os.environ[variable],
                                                             log_dir / sanitizer_report.REPORT_PREFIX)
        self.env["IMGCHK_MODULE_MAP_DIR"] = str(log_dir)
        self.env["IMGCHK_CANARY_FAULT"] = fault

    def write_agent_conf(self, extra=""):
        conf = self.tmp / "snmpd.conf"
        conf.write_text(f"agentAddress udp:127.0.0.1:{self.port}\n"
                        f"rocommunity {self.community} 127.0.0.1\n"
                        f"dlmod sanitizer_canary {self.module}\n" + extra)
        return conf


@pytest.fixture(autouse=True)
def snmpd_with_sanitizers(monkeypatch):
    monkeypatch.setattr(stack, "SNMPD", str(sanitized_run.WRAPPER))


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_planted_fault_is_reported(tmp_path, canary, case):
    _, fault, read, expected, survives = case
    log_dir = tmp_path / "sanitizer"
    log_dir.mkdir()
    agent = CanaryStack(tmp_path, canary, fault, log_dir)
    try:
        agent.start_agent()
        done = agent.snmp("snmpget", f"{CANARY_OID}.{read}") if read else None
        if survives:
            assert agent.agent.poll() is None, agent.agent_log.text()
            assert done is None or "INTEGER" in done.stdout, done.stdout + done.stderr
        else:
            agent.agent.wait(10)
    finally:
        agent.stop()
    found = sanitizer_report.findings(log_dir)
    text = "\n".join(t for _, t in found)
    if not expected:
        assert found == [], text
        return
    assert len(found) == 1, text
    for needle in expected:
        assert needle in text, f"{needle!r} missing from the report:\n{text}"

