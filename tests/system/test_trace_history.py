"""The module's trace lines as the platform's event history keeps them: the
real ring file that snmpd's module writes, read back with vorlan-history.
Every record of the agent's process carries the module's event class,
0x730000, and its level word."""
import re
import subprocess

from stack import BUILD, OP_COLUMN

HISTORY_TOOL = BUILD / "tools/history/vorlan-history"
RECORD = re.compile(r"^(\d+) \S+ \S+ pid=(\d+) class=(0x[0-9a-f]+) (?:level=(\d+) (.*)|bytes=.*)$")


def history(stack):
    done = subprocess.run([str(HISTORY_TOOL), "--file", str(stack.history)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    records = []
    for line in done.stdout.splitlines():
        m = RECORD.match(line)
        assert m, line
        records.append(m.groups())
    return records


def test_module_records_carry_its_event_class(stack):
    stack.snmp("snmpget", f"{OP_COLUMN}.3.7")
    agent = [r for r in history(stack) if int(r[1]) == stack.agent.pid]
    texts = [(r[3], r[4]) for r in agent]
    assert ("101", r"Entering get_vorlanImageCheckOpTable\n") in texts
    assert ("101", r"Entering header_vorlanImageCheckOpEntry with index=7\n") in texts
    assert {r[2] for r in agent} == {"0x730000"}
