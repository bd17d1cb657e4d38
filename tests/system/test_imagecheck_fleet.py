"""imagecheck on a fleet: one run over several real agents (snmpd with the
module and its own imagecheckd each), one that nobody answers, one snmpd
without the module, one whose check service is stopped; reports in every
format (read back with jq, Python's csv module and python3-nagiosplugin),
Ansible inventories with groups, Nagios outcomes, the deadline, Ctrl-C."""
import csv
import io
import json
import os
import re
import signal
import shutil
import struct
import subprocess
import time

import nagiosplugin
import pytest

from stack import (SAMPLES, SNMPD, STATUS, OutputLog, Stack, client_env, free_udp_port, run_with_stderr_on_a_terminal,
                   stop_process, tool_time_ms)
from test_imagecheck_command import IMAGECHECK, EndlessService

URI = "flash:images/new.img"
RUN_TIMEOUT = 90
QUICK = ["-v2c", "-r", "0", "-t", "2"]  # the command line's options; each agent adds its community


def loose_only_image(path):
    """The compatible sample without ospf's bfd: one loose finding, no strict one."""
    data = (SAMPLES / "images" / "compatible.img").read_bytes()
    magic, version, length = struct.unpack(">III", data[:12])
    manifest = json.loads(data[12:12 + length])
    for feature in manifest["features"]:
        if feature["name"] == "ospf":
            feature["capabilities"].remove("bfd")
    text = json.dumps(manifest).encode()
    path.write_bytes(struct.pack(">III", magic, version, len(text)) + text + data[12 + length:])


def place_image(stack, sample=None, loose=False):
    (stack.flash / "images").mkdir(exist_ok=True)
    target = stack.flash / "images" / "new.img"
    if loose:
        loose_only_image(target)
    else:
        shutil.copy(SAMPLES / "images" / sample, target)


class PlainAgent:
    """Debian's snmpd without the module."""

    def __init__(self, tmp):
        self.port = free_udp_port()
        self.community = "p" + os.urandom(6).hex()
        conf = tmp / "plain-snmpd.conf"
        conf.write_text(f"agentAddress udp:127.0.0.1:{self.port}\nrwcommunity {self.community} 127.0.0.1\n")
        (tmp / "plain-persist").mkdir(exist_ok=True)
        self.proc = subprocess.Popen([SNMPD, "-f", "-Lo", "-C", "-c", str(conf), "-p", str(tmp / "plain.pid")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, SNMP_PERSISTENT_DIR=str(tmp / "plain-persist")))
        self.log = OutputLog(self.proc.stdout)
        assert self.log.wait_for(lambda l: "NET-SNMP version" in l), self.log.text()

    def stop(self):
        stop_process(self.proc)


class Fleet:
    def __init__(self, root):
        self.root = root
        self.stacks = {}
        self.lines = {}   # agent name -> plain inventory line
        self.expected = {}  # agent name -> status

    def add_stack(self, name, status, sample=None, loose=False, daemon=True):
        tmp = self.root / name
        tmp.mkdir()
        stack = Stack(tmp)
        self.stacks[name] = stack
        if daemon:
            stack.start_daemon()
        stack.start_agent()
        place_image(stack, sample, loose)
        self.lines[name] = f"udp:127.0.0.1:{stack.port} -c {stack.community}"
        self.expected[name] = status
        return stack

    def address(self, name):
        return self.lines[name].split()[0]

    def inventory(self, names, path=None):
        path = path or self.root / "agents.txt"
        path.write_text("# name and its own options\n\n" + "".join(f"{self.lines[n]}\n" for n in names))
        return path

    def env(self, path=None, columns="120"):
        return client_env(self.root, COLUMNS=columns, TERM=None, **({"PATH": path} if path is not None else {}))

    def run(self, *words, timeout=RUN_TIMEOUT, path=None, columns="120"):
        return subprocess.run([str(IMAGECHECK), *QUICK, *words], capture_output=True, text=True, timeout=timeout,
                              env=self.env(path, columns))

    def listed(self, name):
        stack = self.stacks[name]
        done = stack.snmp("snmpwalk", STATUS)
        return [line for line in done.stdout.splitlines() if "INTEGER" in line]


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    root = tmp_path_factory.mktemp("fleet")
    f = Fleet(root)
    plain = None
    try:
        f.add_stack("compatible", "compatible", sample="compatible.img")
        f.add_stack("incompatible", "incompatible", sample="incompatible.img")
        f.add_stack("loose", "incompatible", loose=True)
        f.add_stack("malformed", "failed", sample="malformed.img")
        f.add_stack("stopped", "error", sample="compatible.img", daemon=False)
        plain = PlainAgent(root)
        f.lines["nomodule"] = f"udp:127.0.0.1:{plain.port} -c {plain.community}"
        f.expected["nomodule"] = "error"
        f.lines["unreachable"] = f"udp:127.0.0.1:{free_udp_port()} -c nobody"
        f.expected["unreachable"] = "unreachable"
        yield f
    finally:
        for stack in f.stacks.values():
            stack.stop()
        if plain:
            plain.stop()


ALL = ["compatible", "incompatible", "loose", "malformed", "stopped", "nomodule", "unreachable"]
ORDER = {"error": 0, "unreachable": 1, "failed": 2, "incompatible": 3, "compatible": 4}


def by_address(fleet):
    return {fleet.address(n): n for n in fleet.lines}


def test_every_agent_in_every_format_and_the_worst_exit_status(fleet):
    inventory = fleet.inventory(ALL)
    names = by_address(fleet)

    done = fleet.run("check", URI, "--inventory", str(inventory), "--json")
    assert done.returncode == 3, done.stderr
    doc = json.loads(done.stdout)
    assert doc["exitStatus"] == 3 and doc["image"] == URI
    got = {names[a["agent"]]: a for a in doc["agents"]}
    assert {n: a["status"] for n, a in got.items()} == fleet.expected
    assert [ORDER[a["status"]] for a in doc["agents"]] == sorted(ORDER[a["status"]] for a in doc["agents"]), \
        "not worst first"
    assert got["incompatible"]["strict"] == 3 and got["incompatible"]["loose"] == 2
    assert got["loose"]["strict"] == 0 and got["loose"]["loose"] == 1
    assert "could not reach its check service" in got["stopped"]["error"]
    assert "does not serve the image-check MIB" in got["nomodule"]["error"]
    assert "no answer from" in got["unreachable"]["error"]
    for name, a in got.items():
        assert a["time"].endswith("Z") and a["image"] == URI
        assert a["target"] == a["address"] == fleet.address(name), "the address contacted"
        if name not in ("compatible", "incompatible", "loose", "malformed"):  # no report read: nothing measured
            assert [a[k] for k in ("strict", "loose", "findings", "checkStatus", "imagePath", "startTime",
                                   "endTime")] == [None] * 7, a
        else:  # the check's own times, as its agent tells them
            assert tool_time_ms(a["startTime"]) <= tool_time_ms(a["endTime"]), a
    assert doc["counts"] == {"agents": 7, "compatible": 1, "incompatible": 2, "failed": 1, "unreachable": 1,
                             "error": 2, "interrupted": 0}
    # what a script asks with jq: agents never checked have no counts
    jq = subprocess.run(["jq", "-r", '.agents[] | select(.strict == null) | .agent'], input=done.stdout,
                        capture_output=True, text=True, check=True)
    assert sorted(names[a] for a in jq.stdout.split()) == ["nomodule", "stopped", "unreachable"]

    done = fleet.run("check", URI, "--inventory", str(inventory), "--ndjson")
    assert done.returncode == 3
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert sorted(names[o["agent"]] for o in lines) == sorted(ALL)
    assert all(set(o) == set(got["compatible"]) for o in lines), "one object per agent, as in --json"

    done = fleet.run("check", URI, "--inventory", str(inventory), "--csv")
    assert done.returncode == 3
    rows = list(csv.DictReader(io.StringIO(done.stdout, newline="")))
    assert {names[r["agent"]]: r["status"] for r in rows} == fleet.expected
    assert list(rows[0])[-2:] == ["startTime", "endTime"], "the times after the earlier columns"
    for r in rows:
        assert r["image"] == URI and r["address"] == r["agent"]
        measured = names[r["agent"]] in ("compatible", "incompatible", "loose", "malformed")
        assert (r["strict"] != "" and r["loose"] != "") == measured, r
        assert (r["startTime"] != "" and r["endTime"] != "") == measured, r
        if measured:
            assert tool_time_ms(r["startTime"]) <= tool_time_ms(r["endTime"]), r
    by_name = {names[r["agent"]]: r for r in rows}
    assert (by_name["incompatible"]["strict"], by_name["incompatible"]["loose"]) == ("3", "2")
    assert by_name["unreachable"]["error"].startswith(got["unreachable"]["error"]), "the CSV changed the data"

    done = fleet.run("check", URI, "--inventory", str(inventory))
    assert done.returncode == 3
    table = done.stdout.splitlines()
    assert table[0].split() == ["AGENT", "ADDRESS", "STATUS", "STRICT", "LOOSE", "ERROR"]
    rows = {line.split()[0]: line.split() for line in table[1:] if line.startswith("udp:")}
    assert {names[a]: r[2] for a, r in rows.items()} == fleet.expected
    assert all(r[1] == a for a, r in rows.items()), "the address column"
    assert table[-1] == "7 agents: 1 compatible, 2 incompatible, 1 failed, 1 unreachable, 2 error"

    # off a terminal, without COLUMNS: one line per agent, whole, for grep
    done = fleet.run("check", URI, "--inventory", str(inventory), columns=None)
    assert done.returncode == 3
    table = done.stdout.splitlines()
    assert len(table) == 1 + len(ALL) + 1, table
    stopped = [line for line in table if line.startswith(fleet.address("stopped") + " ")]
    assert len(stopped) == 1 and len(stopped[0]) > 200, table
    assert "could not create a check" in stopped[0] and stopped[0].endswith("may snmpd use its socket?)")

    for name in fleet.stacks:
        if name != "stopped":
            assert fleet.listed(name) == [], f"a check was left on {name}"


def test_agents_on_the_command_line_and_one_more_from_a_file(fleet):
    # the command line's -c serves the agents named there; the file's agent brings its own
    stack = fleet.stacks["incompatible"]
    other = fleet.inventory(["compatible"], fleet.root / "one.txt")
    done = fleet.run("-c", stack.community, fleet.address("incompatible"), "check", URI, "--inventory", str(other),
                     "--json")
    assert done.returncode == 1, done.stderr
    doc = json.loads(done.stdout)
    assert [a["status"] for a in doc["agents"]] == ["incompatible", "compatible"]


INI = """# the core routers, the edge ones, and a site holding both
{compatible} imagecheck_agent={compatible_addr}
[core]
r[1:2]
[core:vars]
note="core routers"
[edge]
e1 imagecheck_agent={unreachable_addr} imagecheck_snmp_options="-c nobody"
[site:children]
core
edge
"""

YAML = """---
all:
  hosts:
    {compatible}: {{imagecheck_agent: "{compatible_addr}"}}
  children:
    site:
      children:
        core:
          hosts:
            r[1:2]:
        edge:
          hosts:
            e1: {{imagecheck_agent: "{unreachable_addr}", imagecheck_snmp_options: "-c nobody"}}
"""


@pytest.mark.parametrize("form", ["ini", "yaml"])
def test_ansible_groups_select_their_agents(fleet, form):
    inc, loose = fleet.stacks["incompatible"], fleet.stacks["loose"]
    text = (INI if form == "ini" else YAML).format(
        compatible="c1", compatible_addr=fleet.address("compatible"),
        unreachable_addr=fleet.address("unreachable"))
    path = fleet.root / f"hosts.{'ini' if form == 'ini' else 'yml'}"
    path.write_text(text)
    # the two core routers get their address and community from host variables
    if form == "ini":
        path.write_text(text.replace("r[1:2]\n", f"r1 imagecheck_agent=udp:127.0.0.1:{inc.port} "
                                                 f"imagecheck_snmp_options='-c {inc.community}'\n"
                                                 f"r2 imagecheck_agent=udp:127.0.0.1:{loose.port} "
                                                 f"imagecheck_snmp_options='-c {loose.community}'\n"))
    else:
        path.write_text(text.replace("            r[1:2]:\n",
                                     f"            r1: {{imagecheck_agent: 'udp:127.0.0.1:{inc.port}', "
                                     f"imagecheck_snmp_options: '-c {inc.community}'}}\n"
                                     f"            r2: {{imagecheck_agent: 'udp:127.0.0.1:{loose.port}', "
                                     f"imagecheck_snmp_options: '-c {loose.community}'}}\n"))
    cases = [
        (["--group", "core"], {"r1": "incompatible", "r2": "incompatible"}, 1),
        (["--group", "site"], {"r1": "incompatible", "r2": "incompatible", "e1": "unreachable"}, 3),
        (["--group", "edge", "--group", "core"], {"r1": "incompatible", "r2": "incompatible", "e1": "unreachable"}, 3),
        # c1 has no community: neither the command line nor the inventory gives one
        ([], {"c1": "error", "r1": "incompatible", "r2": "incompatible", "e1": "unreachable"}, 3),
    ]
    for groups, expected, status in cases:
        done = fleet.run("check", URI, "--ansible", str(path), *groups, "--json")
        assert done.returncode == status, (groups, done.stderr)
        got = {a["agent"]: a["status"] for a in json.loads(done.stdout)["agents"]}
        assert got == expected, groups
    done = fleet.run("check", URI, "--ansible", str(path), "--group", "nosuch")
    assert done.returncode == 64
    assert "has no group 'nosuch' (its groups: core, edge, site" in done.stderr, done.stderr


def test_ansible_folder_with_group_and_host_variables(fleet):
    # an inventory folder as Ansible reads it: the group's address from
    # group_vars/, each router's port and community from host_vars/, and a
    # second file in the folder whose stray top-level key Ansible only warns about
    inc, loose = fleet.stacks["incompatible"], fleet.stacks["loose"]
    folder = fleet.root / "site"
    (folder / "group_vars").mkdir(parents=True)
    (folder / "host_vars").mkdir()
    (folder / "hosts").write_text("[core]\nr1\nr2   # the second router\n")
    (folder / "edge.yml").write_text(f"note: hello\nedge:\n  hosts:\n    e1: {{imagecheck_agent: "
                                     f"'{fleet.address('unreachable')}', imagecheck_snmp_options: '-c nobody'}}\n")
    (folder / "group_vars" / "core.yml").write_text("ansible_host: 127.0.0.1\n")
    for name, stack in (("r1", inc), ("r2", loose)):
        (folder / "host_vars" / f"{name}.yml").write_text(
            f"snmp_port: {stack.port}\nimagecheck_snmp_options: '-c {stack.community}'\n")
    done = fleet.run("check", URI, "--ansible", str(folder), "--group", "core", "--json")
    assert done.returncode == 1, done.stderr
    assert {a["agent"]: a["status"] for a in json.loads(done.stdout)["agents"]} == \
        {"r1": "incompatible", "r2": "incompatible"}
    assert "imagecheck: ansible-inventory: [WARNING]: Skipping 'note' as this is not a valid group definition" \
        in done.stderr, done.stderr
    done = fleet.run("check", URI, "--ansible", str(folder), "--json")
    assert {a["agent"]: a["status"] for a in json.loads(done.stdout)["agents"]} == \
        {"r1": "incompatible", "r2": "incompatible", "e1": "unreachable"}


def test_ansible_inventory_refusals_name_the_reason(fleet):
    bad = fleet.root / "bad.ini"
    bad.write_text("r1\n[site:children]\nnope\n")
    done = fleet.run("check", URI, "--ansible", str(bad))
    assert done.returncode == 64
    assert f"imagecheck: ansible-inventory refused {bad} (exit status 1): " in done.stderr, done.stderr
    assert "Section [site:children] includes undefined group: nope" in done.stderr
    done = fleet.run("check", URI, "--ansible", str(bad), "--nagios", path="/nonexistent")
    assert done.returncode == 3
    assert done.stdout == (f"IMAGECHECK UNKNOWN - cannot read {bad}: ansible-inventory is not installed "
                           "(it comes with the Debian package ansible-core)\n")


def test_ctrl_c_while_ansible_inventory_runs_ends_it(fleet, tmp_path):
    # a stand-in that never ends: Ctrl-C ends it and the command, with 130
    (tmp_path / "bin").mkdir()
    pid_file = tmp_path / "stand-in.pid"
    stand_in = tmp_path / "bin" / "ansible-inventory"
    stand_in.write_text(f"#!/bin/sh\necho $$ > {pid_file}.new && mv {pid_file}.new {pid_file}\nexec sleep 60\n")
    stand_in.chmod(0o755)
    hosts = tmp_path / "hosts.ini"
    hosts.write_text("r1\n")
    proc = subprocess.Popen([str(IMAGECHECK), *QUICK, "check", URI, "--ansible", str(hosts), "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=fleet.env(f"{tmp_path / 'bin'}:{os.environ['PATH']}"))
    try:
        for _ in range(200):
            if pid_file.exists() or proc.poll() is not None:
                break
            time.sleep(0.05)
        assert pid_file.exists(), proc.communicate(timeout=30)
        pid = int(pid_file.read_text())
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert json.loads(out) == {"error": "ansible-inventory was interrupted"}
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


NAGIOS = [
    # agents, exit code, state
    (["compatible"], 0, "OK"),
    (["compatible", "loose"], 1, "WARNING"),
    (["loose", "incompatible", "unreachable"], 2, "CRITICAL"),
    (["compatible", "unreachable"], 3, "UNKNOWN"),
]


def plugin_output(stdout):
    """The output as the plugin guidelines define it: the status text and its
    performance data on the first line, long output after it (perfdata may
    follow a '|' there too). Each perfdata item is checked by python3-nagiosplugin:
    its Performance takes label, value, unit and the ranges (Range parses
    those), and must print the item back unchanged."""
    first, *rest = stdout.rstrip("\n").split("\n")
    status, _, perfdata = first.partition("|")
    long_lines = []
    for line in rest:
        text, bar, more = line.partition("|")
        long_lines.append(text)
        perfdata += (" " + more) if bar else ""
    values = {}
    for item in perfdata.split():
        label, value = item.split("=", 1)
        fields = (value.split(";") + [""] * 4)[:5]
        number = fields[0].rstrip("%sBcKMGTPmu")
        perf = nagiosplugin.Performance(label, number, fields[0][len(number):], *fields[1:])
        for spec in (perf.warn, perf.crit):
            nagiosplugin.Range(spec)
        assert str(perf) == item
        values[label] = float(number)
    return status.rstrip(" "), long_lines, values


@pytest.mark.parametrize("agents,code,state", NAGIOS, ids=[n[2] for n in NAGIOS])
def test_nagios_status_line_and_exit_code(fleet, agents, code, state):
    done = fleet.run("check", URI, "--inventory", str(fleet.inventory(agents, fleet.root / f"{state}.txt")),
                     "--nagios")
    assert done.returncode == code, done.stdout + done.stderr
    status, long_lines, values = plugin_output(done.stdout)
    assert status.startswith(f"IMAGECHECK {state} - {URI}: ")
    assert values["agents"] == len(agents)
    assert values["compatible"] == agents.count("compatible")
    # one line per agent that is not OK: why, and what blocks its upgrade
    names = by_address(fleet)
    assert sorted(names[re.match(r"(udp:[0-9.]+:[0-9]+): ", line).group(1)] for line in long_lines) == \
        sorted(a for a in agents if a != "compatible")
    for line in long_lines:
        if line.startswith(fleet.address("incompatible") + ":"):
            assert "disable before the upgrade: bgp/flowspec, aaa/tacacs-plus, telemetry/gnmi-dial-in" in line
        if line.startswith(fleet.address("unreachable") + ":"):
            assert "no answer from" in line
    if state == "UNKNOWN":  # says why, not just how many
        assert f"1 of 2 not checked ({fleet.address('unreachable')}: could not create a check" in status
        assert "no answer from" in status


def test_names_with_a_bar_and_utf8_in_every_report(fleet):
    # an Ansible host named with a '|', UTF-8 and a C1 control (CSI)
    stack = fleet.stacks["incompatible"]
    name = "z\u00fcrich|r1\u009b"
    address = f"udp:127.0.0.1:{stack.port}"
    inventory = fleet.root / "utf8.yml"
    inventory.write_text('all:\n  hosts:\n    "z\\u00fcrich|r1\\u009b": {imagecheck_agent: "%s", '
                         'imagecheck_snmp_options: "-c %s"}\n' % (address, stack.community))
    uri = "flash:images/a|b.img"  # the device has no such image: the check fails, CRITICAL
    nagios = fleet.run("check", uri, "--ansible", str(inventory), "--nagios")
    as_json = subprocess.run([str(IMAGECHECK), *QUICK, "check", URI, "--ansible", str(inventory), "--json"],
                             capture_output=True, timeout=RUN_TIMEOUT, env=fleet.env())
    as_csv = fleet.run("check", URI, "--ansible", str(inventory), "--csv")
    table = fleet.run("check", URI, "--ansible", str(inventory))
    assert nagios.returncode == 2, nagios.stdout + nagios.stderr
    status, long_lines, values = plugin_output(nagios.stdout)
    assert values == {"agents": 1, "compatible": 0, "incompatible": 0, "strict_agents": 0, "failed": 1,
                      "unreachable": 0, "error": 0}
    assert status.startswith("IMAGECHECK CRITICAL - flash:images/a\u00a6b.img: 1 of 1 could not check the image "
                             "(z\u00fcrich\u00a6r1?)"), status
    assert long_lines[0].startswith(f"z\u00fcrich\u00a6r1? ({address}): failed"), long_lines

    assert as_json.returncode == 1
    assert b"\xc2\x9b" not in as_json.stdout and b"\\u009b" in as_json.stdout, "a C1 control left raw"
    assert "z\u00fcrich".encode() in as_json.stdout, "UTF-8 not kept"
    agent = json.loads(as_json.stdout)["agents"][0]
    assert (agent["agent"], agent["target"], agent["address"]) == (name, address, address)

    rows = list(csv.reader(io.StringIO(as_csv.stdout, newline="")))
    assert rows[1][:5] == [name, address, address, URI, "incompatible"]

    row = [line for line in table.stdout.splitlines() if line.startswith("z\u00fcrich")]
    assert row and row[0].startswith(f"z\u00fcrich|r1?  {address}  incompatible  3       2"), \
        table.stdout


@pytest.mark.timing_bound
def test_deadline_ends_the_plugin_in_time_and_removes_its_checks(endless_fleet):
    tmp, stacks, services = endless_fleet
    inventory = tmp / "agents.txt"
    inventory.write_text("".join(f"udp:127.0.0.1:{s.port} -c {s.community}\n" for s in stacks))
    env = client_env(tmp)
    started = time.monotonic()
    done = subprocess.run([str(IMAGECHECK), *QUICK, "check", URI, "--inventory", str(inventory), "--timeout", "50",
                           "--deadline", "4", "--nagios"], capture_output=True, text=True, env=env,
                          timeout=RUN_TIMEOUT)
    took = time.monotonic() - started
    assert done.returncode == 3, done.stdout + done.stderr
    assert took < 4.5, f"the plugin took {took:.1f} s with --deadline 4"
    status, long_lines, values = plugin_output(done.stdout)
    assert status.startswith(f"IMAGECHECK UNKNOWN - {URI}: 3 of 3 not checked ("), status
    assert "the --deadline of 4 s came while check" in status
    assert len(long_lines) == 3 and values["error"] == 3
    for service in services:
        assert len(service.added) == 1 and service.deleted == service.added, "a check was left on an agent"


@pytest.mark.timing_bound
def test_deadline_ends_the_run_with_a_request_still_waiting(fleet):
    # an agent that never answers, asked with -t 5: its create is still waiting at the deadline
    inventory = fleet.root / "slow.txt"
    inventory.write_text(f"{fleet.address('unreachable')} -c nobody -t 5\n")
    started = time.monotonic()
    done = fleet.run("check", URI, "--inventory", str(inventory), "--deadline", "2", "--nagios")
    took = time.monotonic() - started
    assert done.returncode == 3, done.stdout + done.stderr
    assert took < 2.5, f"the plugin took {took:.1f} s with --deadline 2"
    status, long_lines, values = plugin_output(done.stdout)
    assert status.startswith(f"IMAGECHECK UNKNOWN - {URI}: 1 of 1 not checked ({fleet.address('unreachable')}: "
                             "still busy when the --deadline of 2 s ended the run"), status
    assert values["error"] == 1 and len(long_lines) == 1


def test_nagios_usage_error_is_unknown(fleet):
    done = fleet.run("check", URI, "--nagios", "--csv")
    assert done.returncode == 3
    assert done.stdout.startswith("IMAGECHECK UNKNOWN - choose one of")


@pytest.fixture
def endless_fleet(tmp_path):
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    stacks, services = [], []
    try:
        for n in range(3):
            tmp = tmp_path / f"agent{n}"
            tmp.mkdir()
            stack = Stack(tmp)
            services.append(EndlessService(stack.socket))
            stack.start_agent()
            place_image(stack, "compatible.img")
            stacks.append(stack)
        yield tmp_path, stacks, services
    finally:
        for stack in stacks:
            stack.stop()
        for service in services:
            service.stop()


def test_interrupt_removes_every_check_of_the_fleet(endless_fleet):
    tmp, stacks, services = endless_fleet
    inventory = tmp / "agents.txt"
    inventory.write_text("".join(f"udp:127.0.0.1:{s.port} -c {s.community}\n" for s in stacks))
    env = client_env(tmp)
    proc = subprocess.Popen([str(IMAGECHECK), *QUICK, "check", URI, "--inventory", str(inventory), "--timeout",
                             "50", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        for _ in range(200):  # until every agent holds its check (bounded: 10 s)
            if all(s.added for s in services):
                break
            time.sleep(0.05)
        assert all(len(s.added) == 1 for s in services)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    assert proc.returncode == 130, err
    for service in services:
        assert service.deleted == service.added, "a check was left on an agent"
    doc = json.loads(out)
    assert [a["status"] for a in doc["agents"]] == ["interrupted"] * 3


def test_progress_on_a_terminal_counts_the_agents(fleet):
    inventory = fleet.inventory(["compatible", "incompatible"], fleet.root / "two.txt")
    env = client_env(fleet.root, TERM="xterm")
    proc, out, progress = run_with_stderr_on_a_terminal(
        [str(IMAGECHECK), *QUICK, "check", URI, "--inventory", str(inventory)], env=env, timeout=RUN_TIMEOUT)
    assert proc.returncode == 1
    assert "\r\x1b[Kimagecheck: 2/2 agents done: 1 compatible, 1 incompatible, 0 failed, 0 unreachable, 0 error" \
        in progress, progress
    assert progress.endswith("\r\x1b[K"), "the progress line is not erased at the end"
    assert "agents done" not in out


def test_an_inventory_line_may_name_a_net_snmp_hosts_entry(fleet):
    stack = fleet.stacks["compatible"]
    hosts = fleet.root / "client-conf" / "hosts"
    hosts.mkdir(parents=True, exist_ok=True)
    (hosts / "named-router.conf").write_text(f"transport udp:127.0.0.1:{stack.port}\n")
    inventory = fleet.root / "named.txt"
    inventory.write_text(f"named-router -c {stack.community}\n")
    try:
        done = fleet.run("check", URI, "--inventory", str(inventory), "--json")
    finally:
        (hosts / "named-router.conf").unlink()
    assert done.returncode == 0, done.stderr
    assert [(a["agent"], a["status"]) for a in json.loads(done.stdout)["agents"]] == [("named-router", "compatible")]
