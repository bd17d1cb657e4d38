"""Outside text with control characters in the logs, through the real snmpd
and imagecheckd: an image URI with a newline, with the debug print on, and
paths with control bytes that imagecheckd quotes, leave no forged line and
no raw control byte in snmpd's standard error or in imagecheckd's log; each
shows up escaped on its own line. On the journal's stream, every line of
imagecheckd starts with its syslog priority."""
import os
import shutil
import subprocess
import time

import cmi_frame
import wire
from stack import CREATE_AND_WAIT, ENTRY, IMAGECHECKD, NAME, SAMPLES, START_TIMEOUT, Stack, stop_process

FORGED_BY_MANAGER = "imagecheckd: operation 1: DELETE from queue 1: accepted"
FORGED_ON_SOCKET = "imagecheckd: operation 9: DELETE from queue 1: accepted"
TERMINAL_CONTROL = "\x1b[2J"


def raw_control_bytes(text):
    return [c for c in text if ord(c) < 0x20 and c != "\n" or ord(c) == 0x7f]


def test_control_characters_in_outside_text_forge_no_log_line(tmp_path):
    stack = Stack(tmp_path, platform_extra="trace.debug.levels = 100,101\n")
    catalog = tmp_path / f"cat{TERMINAL_CONTROL}alog.json"
    shutil.copy(SAMPLES / "catalog.json", catalog)
    stack.daemon_conf.write_text(f"catalog = {catalog}\n")
    try:
        stack.start_daemon()
        stack.start_agent()
        assert stack.snmp("snmpset", f"{ENTRY}.1", "i", str(CREATE_AND_WAIT)).returncode == 0
        # The URI is refused (wrongValue), after the module has traced it.
        uri = f"flash:images/a.img\n{FORGED_BY_MANAGER}\r{TERMINAL_CONTROL}"
        refused = stack.snmp("snmpset", f"{NAME}.1", "s", uri)
        assert "wrongValue" in refused.stdout + refused.stderr, refused.stdout + refused.stderr
        # A path that reaches imagecheckd straight from its socket.
        cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD,
                          wire.op_record(9, f"/no/such.img\n{FORGED_ON_SOCKET}{TERMINAL_CONTROL}"))
        agent_said = stack.agent_log.wait_for(lambda line: "calling uriutil_uri_to_path" in line)
        daemon_said = stack.daemon_log.wait_for(lambda line: "operation 9: ADD of" in line)
    finally:
        stack.stop()

    assert agent_said and agent_said.endswith("\\n" + FORGED_BY_MANAGER + "\\r\\x1b[2J"), agent_said
    assert daemon_said and "\\n" + FORGED_ON_SOCKET + "\\x1b[2J" in daemon_said, daemon_said
    assert stack.daemon_log.wait_for(lambda line: "catalog " + str(tmp_path) + "/cat\\x1b[2Jalog.json" in line)
    for log in (stack.agent_log, stack.daemon_log):
        text = log.text()
        assert not [line for line in log.lines if line.startswith(("imagecheckd: operation 1: DELETE",
                                                                   "imagecheckd: operation 9: DELETE"))], text
        assert raw_control_bytes(text) == [], text


def test_lines_on_the_journal_stream_carry_their_priority(tmp_path):
    """As systemd starts it: standard error is the stream JOURNAL_STREAM names."""
    cases = [
        # catalog, a line that must come, priority prefix of that line
        (SAMPLES / "catalog.json", "imagecheckd: version ", "<6>"),
        (tmp_path / "no-such-catalog.json", "imagecheckd: cannot load catalog", "<3>"),
    ]
    for catalog, words, prefix in cases:
        conf = tmp_path / "imagecheckd.conf"
        conf.write_text(f"catalog = {catalog}\ndatabase = {tmp_path / 'operations.db'}\n")
        log = tmp_path / "journal-stream"
        with open(log, "w") as stream:
            st = os.fstat(stream.fileno())
            proc = subprocess.Popen([str(IMAGECHECKD), "--config", str(conf), "--foreground",
                                     "--socket", str(tmp_path / "imagecheckd.sock")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stream,
                                    env=dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}"))
            try:
                deadline = time.monotonic() + START_TIMEOUT
                while words not in log.read_text() and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
            finally:
                stop_process(proc)
        lines = log.read_text().splitlines()
        assert any(line.startswith(prefix + words) for line in lines), lines
        assert all(line[:3] in ("<3>", "<4>", "<6>") and line[3:].startswith("imagecheckd: ") for line in lines), lines
