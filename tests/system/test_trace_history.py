"""The module's trace lines as the platform's event history keeps them,
through the real snmpd: the ring file that snmpd's module writes, read back
with vorlan-history (every record of the agent's process carries the module's
event class, 0x730000, and its level word); and the history under log
rotation and clean-ups: its file cut (copytruncate), replaced, moved away or
removed while managers read never stops snmpd; recording goes on into the
file that the path names, or, when the path cannot be used any more, stops
with one line; and a path naming a file snmpd may not trust (another name of
someone's file, a file others may write) is left alone, with that line."""
import os
import re
import threading
import time

import pytest

from stack import STATUS, Stack

RECORD = re.compile(r"^(\d+) \S+ \S+ pid=(\d+) class=(0x[0-9a-f]+) (?:level=(\d+) (.*)|bytes=.*)$")


def history(stack):
    done = stack.read_history()
    assert done.returncode == 0, done.stderr
    records = []
    for line in done.stdout.splitlines():
        m = RECORD.match(line)
        assert m, line
        records.append(m.groups())
    return records


def test_module_records_carry_its_event_class(stack):
    stack.snmp("snmpget", f"{STATUS}.7")
    agent = [r for r in history(stack) if int(r[1]) == stack.agent.pid]
    texts = [(r[3], r[4]) for r in agent]
    assert ("101", r"Entering get_vorlanImageCheckOpTable") in texts
    assert ("101", r"Entering header_vorlanImageCheckOpEntry with index=7") in texts
    assert {r[2] for r in agent} == {"0x730000"}


SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
TRACE_LINE = "trace history:"
# A writer takes its sequence numbers in leases it keeps at most 10 ms; reads
# this far apart make it look at its file again.
PAST_A_LEASE_S = 0.03


def read_status(stack, index):
    done = stack.snmp("snmpget", f"{STATUS}.{index}")
    assert done.returncode == 0 and f"{STATUS}.{index}" in done.stdout, done.stdout + done.stderr


def print_history(stack):
    return stack.read_history()


class Managers:
    """Two managers reading the agent in a loop (bounded) until stopped;
    every read that got no answer is kept."""

    def __init__(self, stack):
        self.stack = stack
        self.failures = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._read, args=(oids,), daemon=True)
                         for oids in ((SYS_UPTIME, f"{STATUS}.5"), (f"{STATUS}.6",))]

    def _read(self, oids):
        for _ in range(2000):
            if self._stop.is_set():
                return
            done = self.stack.snmp("snmpget", *oids)
            if done.returncode != 0:
                self.failures.append(done.stderr.strip() or done.stdout.strip())
                return

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        time.sleep(0.1)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join(60)


def replace_with_other_file(path):
    other = path.with_name("replacement")
    other.write_text("a freshly rotated log\n")
    os.replace(other, path)


def replace_with_folder(path):
    """Puts a folder where the history file is. snmpd, recording for the
    managers meanwhile, may make the file anew between the removal and the
    mkdir; then it is removed again (a bounded number of times)."""
    for _ in range(100):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        try:
            path.mkdir()
            return
        except FileExistsError:
            continue
    raise AssertionError(f"{path}: snmpd kept making the file anew")


CHANGES = {
    "cut to nothing": lambda path: os.truncate(path, 0),
    "cut inside its slots": lambda path: os.truncate(path, 5000),
    "replaced": replace_with_other_file,
    "moved away": lambda path: os.rename(path, path.with_name(path.name + ".1")),
    "removed": os.unlink,
}


@pytest.mark.parametrize("change", CHANGES)
def test_history_file_changed_while_managers_read(stack, change):
    read_status(stack, 1)
    assert stack.history.exists()
    with Managers(stack) as managers:
        CHANGES[change](stack.history)
        for _ in range(5):
            time.sleep(PAST_A_LEASE_S)
            read_status(stack, 700)
    assert managers.failures == []
    assert stack.agent.poll() is None, "snmpd ended:\n" + stack.agent_log.text()[-4000:]
    read_status(stack, 701)

    printed = print_history(stack)
    assert printed.returncode == 0, printed.stderr
    assert "index=700" in printed.stdout and "index=701" in printed.stdout, "recording went on into the path"
    assert f"pid={stack.agent.pid} " in printed.stdout
    assert TRACE_LINE not in stack.agent_log.text()


def test_history_path_that_becomes_a_folder_stops_recording_with_one_line(stack):
    read_status(stack, 1)
    with Managers(stack) as managers:
        replace_with_folder(stack.history)
        for _ in range(5):
            time.sleep(PAST_A_LEASE_S)
            read_status(stack, 800)
    assert managers.failures == []
    assert stack.agent.poll() is None, "snmpd ended:\n" + stack.agent_log.text()[-4000:]
    said = [line for line in stack.agent_log.text().splitlines() if TRACE_LINE in line]
    assert said == [f"trace history: {stack.history}: is not a regular file; refusing it; recording nothing"]
    printed = print_history(stack)
    assert printed.returncode == 1 and "not a regular file" in printed.stderr


def as_nobody_with_mode_0666(stack):
    """The ring that an earlier snmpd made, now another user's and open to
    anyone's writes."""
    stack.start_agent()
    read_status(stack, 1)
    stack.stop_agent()
    os.chown(stack.history, 65534, 65534)
    os.chmod(stack.history, 0o666)
    return "is owned by uid 65534, not by this process's uid 0"


def mode_0666(stack):
    stack.start_agent()
    read_status(stack, 1)
    stack.stop_agent()
    os.chmod(stack.history, 0o666)
    return "is writable by group or others (mode 0666)"


def hard_link_to_a_root_file(stack):
    precious = stack.tmp / "precious"
    precious.write_text("root's own file, no ring\n")
    os.chmod(precious, 0o600)
    os.link(precious, stack.history)
    return "has 2 links"


UNTRUSTED = {"hard link to a root file": hard_link_to_a_root_file, "mode 0666": mode_0666,
             "another user's, mode 0666": as_nobody_with_mode_0666}


@pytest.mark.parametrize("make", UNTRUSTED)
def test_snmpd_leaves_a_history_file_it_cannot_trust_alone(agent_arch, tmp_path, make):
    if os.geteuid() != 0:
        pytest.skip("snmpd's own user is root here only when the tests run as root")
    stack = Stack(tmp_path)
    try:
        stack.start_daemon()
        reason = UNTRUSTED[make](stack)
        before = stack.history.read_bytes()
        mode = os.stat(stack.history).st_mode
        stack.start_agent()
        for index in (900, 901, 902):
            read_status(stack, index)
        time.sleep(PAST_A_LEASE_S)
        read_status(stack, 903)
        assert stack.agent.poll() is None, "snmpd ended:\n" + stack.agent_log.text()[-4000:]
        said = [line for line in stack.agent_log.text().splitlines() if TRACE_LINE in line]
        assert said == [f"trace history: {stack.history}: {reason}; refusing it; recording nothing"]
        assert stack.history.read_bytes() == before, "snmpd changed the file"
        assert os.stat(stack.history).st_mode == mode
        printed = print_history(stack)
        assert "index=90" not in printed.stdout
        if before.startswith(b"VLNHIST1") and "0666" in reason + make:
            # what it holds is printed, and said not to be trusted
            assert printed.returncode == 1
            assert printed.stderr.endswith("not to be trusted: it is writable by group or others (mode 0666)\n"), \
                printed.stderr
    finally:
        stack.stop()
