"""The imagecheck manager command against the real stack: real imagecheckd,
real snmpd with the module, the command as an operator runs it (SNMPv2c and
SNMPv3 authPriv), and its exit status, table and JSON output. Checks that
must stay in progress run against a small stand-in service on the request
channel that never finishes them."""
import json
import os
import pathlib
import re
import secrets
import selectors
import signal
import socket
import subprocess
import threading
import time

import pytest

import cmi_frame
import wire
from snmpout import parse
from stack import (BUILD, ENTRY, NAME, STATUS, Stack, UdpRelay, client_env, free_udp_port,
                   run_with_stderr_on_a_terminal, tool_time_ms)

# IMGCHK_IMAGECHECK runs another build of the command (e.g. a sanitized one)
# against the stack of IMGCHK_BUILD_DIR.
IMAGECHECK = pathlib.Path(os.environ.get("IMGCHK_IMAGECHECK", BUILD / "tools/imagecheck/imagecheck"))
RUN_TIMEOUT = 60  # bound of one command run, seconds
INDEX_TOP = 2**31 - 1  # the command draws indexes from 1..INDEX_TOP

# What the sample images must produce against the sample catalog.
INCOMPATIBLE_FINDINGS = {
    (1001, "ospf", 2, "bfd", "loose"),
    (1002, "bgp", 3, "flowspec", "strict"),
    (1004, "aaa", 2, "tacacs-plus", "strict"),
    (1005, "telemetry", 1, "gnmi-dial-in", "strict"),
    (1005, "telemetry", 2, "sampled-export", "loose"),
}
OUTCOMES = [
    # image, exit status, status name and value, (featureIndex, capIndex, requirement) of each finding
    ("compatible.img", 0, "compatible", 2, set()),
    ("incompatible.img", 1, "incompatible", 3, {(f, c, r) for f, _, c, _, r in INCOMPATIBLE_FINDINGS}),
    ("malformed.img", 2, "failed", 4, {(1, 1, "none")}),
]


class Agent:
    """A running stack with an SNMPv3 authPriv user, and the command's
    connection options for it."""

    def __init__(self, stack, tmp):
        self.stack = stack
        self.user = "ops" + secrets.token_hex(3)
        self.auth_pass = "auth" + secrets.token_hex(8)
        self.priv_pass = "priv" + secrets.token_hex(8)
        self.tmp = tmp
        # the folders that client_env(tmp) makes and every run of the command uses
        self.conf_dir, self.client_persist = tmp / "client-conf", tmp / "client-persist"
        client_env(tmp)

    @property
    def address(self):
        return f"udp:127.0.0.1:{self.stack.port}"

    def v2c(self, community=None, timing=("-r", "1", "-t", "3")):
        return ["-v2c", "-c", community or self.stack.community, *timing, self.address]

    def v3(self, user=None, auth_pass=None, priv_pass=None, timing=("-r", "1", "-t", "3")):
        return ["-v3", "-l", "authPriv", "-u", user or self.user, "-a", "SHA", "-A", auth_pass or self.auth_pass,
                "-x", "AES", "-X", priv_pass or self.priv_pass, *timing, self.address]

    def secrets(self):
        return [self.stack.community, self.auth_pass, self.priv_pass]

    def env(self, **extra):
        return client_env(self.tmp, **{"COLUMNS": "100", "TERM": None, **extra})

    def run(self, connection, *words, env=None, timeout=RUN_TIMEOUT):
        return subprocess.run([str(IMAGECHECK), *connection, *words], capture_output=True, text=True,
                              timeout=timeout, env=env or self.env())

    def listed_indexes(self):
        done = self.stack.snmp("snmpwalk", STATUS, check=True)
        return [int(oid.rsplit(".", 1)[1]) for oid, typ, _ in parse(done.stdout) if typ == "INTEGER"]


def start_agent(stack, user, auth_pass, priv_pass):
    stack.start_agent(extra_conf=f"createUser {user} SHA {auth_pass} AES {priv_pass}\n"
                                 f"rwuser {user} priv\n")


@pytest.fixture
def agent(agent_arch, tmp_path):
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    stack = Stack(tmp_path)
    a = Agent(stack, tmp_path)
    try:
        stack.start_daemon()
        start_agent(stack, a.user, a.auth_pass, a.priv_pass)
        stack.copy_samples("compatible.img", "incompatible.img", "malformed.img")
        yield a
    finally:
        stack.stop()


def assert_no_secret(agent, done):
    for secret in agent.secrets():
        assert secret not in done.stdout and secret not in done.stderr, "a credential was printed"


# -- checks of the sample images

@pytest.mark.parametrize("image,exit_status,status,value,findings", OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_check_outcome_as_json(agent, image, exit_status, status, value, findings):
    uri = f"flash:images/{image}"
    before_ms = time.time() * 1000
    done = agent.run(agent.v2c(), "check", uri, "--json")
    after_ms = time.time() * 1000
    assert done.returncode == exit_status, done.stderr
    report = json.loads(done.stdout)  # one object, nothing else on the standard output
    assert 1 <= report["index"] <= INDEX_TOP
    assert (report["uri"], report["status"], report["statusValue"]) == (uri, status, value)
    assert report["imagePath"] == str(agent.stack.flash / "images" / image)
    assert {(f["featureIndex"], f["capIndex"], f["requirement"]) for f in report["findings"]} == findings
    for f in report["findings"]:
        assert f["requirementValue"] == {"strict": 1, "loose": 2, "none": 3}[f["requirement"]]
        assert f["featureName"] and f["capText"] and f["description"]
    # the summary: the device's times (this machine's clock, to the tenth below) and counts
    start_ms, end_ms = tool_time_ms(report["startTime"]), tool_time_ms(report["endTime"])
    assert before_ms - 100 <= start_ms <= end_ms <= after_ms, report
    requirements = [f["requirement"] for f in report["findings"]]
    assert (report["strictCount"], report["looseCount"]) == (requirements.count("strict"), requirements.count("loose"))
    assert (report["failureReason"] is not None) == (status == "failed"), report["failureReason"]
    (one,) = report["agents"]
    assert (one["startTime"], one["endTime"]) == (report["startTime"], report["endTime"])
    assert agent.listed_indexes() == [], "the check was not destroyed"
    assert_no_secret(agent, done)
    # and the fleet document of one agent: what a script reads from a fleet works here
    address = f"udp:127.0.0.1:{agent.stack.port}"
    assert report["address"] == address
    jq = subprocess.run(["jq", "-c", "[.exitStatus, .counts.agents, (.agents[] | [.status, .address, .strict, .loose, "
                         ".index, .image, (.findings | length)])]"],
                        input=done.stdout, capture_output=True, text=True, check=True)
    verdict = {"compatible": "compatible", "incompatible": "incompatible", "failed": "failed"}[status]
    strict = sum(1 for f in report["findings"] if f["requirement"] == "strict")
    loose = sum(1 for f in report["findings"] if f["requirement"] == "loose")
    assert json.loads(jq.stdout) == [exit_status, 1, [verdict, address, strict, loose, report["index"], uri,
                                                      len(findings)]]


def test_incompatible_findings_as_a_table(agent):
    done = agent.run(agent.v2c(), "check", "flash:images/incompatible.img")
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    index = re.fullmatch(r"Check (\d+): incompatible", lines[0]).group(1)
    header = next(i for i, line in enumerate(lines) if line.startswith("FEATURE"))
    assert re.split(r"\s{2,}", lines[header]) == ["FEATURE", "CAPABILITY", "REQUIREMENT", "DESCRIPTION"]
    rows = {tuple(re.split(r"\s{2,}", line)[:3]) for line in lines[header + 1:] if line and not line[0].isspace()}
    assert rows == {(name, cap, req) for _, name, _, cap, req in INCOMPATIBLE_FINDINGS}
    assert all(len(line) <= 100 for line in lines[header:]), "a table wider than COLUMNS"
    assert f"Agent: udp:127.0.0.1:{agent.stack.port}" in lines, "the address contacted"
    # not a terminal: plain progress lines on the error stream, none on the output
    assert f"check {index} of flash:images/incompatible.img started" in done.stderr
    assert "\r" not in done.stderr and "started" not in done.stdout


def test_malformed_image_says_the_check_failed(agent):
    done = agent.run(agent.v2c(), "check", "flash:images/malformed.img")
    assert done.returncode == 2
    index = re.match(r"Check (\d+): failed\n", done.stdout).group(1)
    assert "none" in done.stdout
    assert f"check {index} failed: the image could not be checked" in done.stderr


def test_refused_image_name_names_the_variable(agent):
    # only the device can tell that this file lies outside its storage areas
    done = agent.run(agent.v2c(), "check", "file:///etc/passwd")
    assert done.returncode == 3
    assert re.search(r'agent refused the SET: wrongValue \(vorlanImageCheckImageName\.\d+ = '
                     r'"file:///etc/passwd"\)', done.stderr), done.stderr
    assert_no_secret(agent, done)


MANAGER_REFUSALS = [
    # URI, words on the error stream
    ("http://host/a.img", "unknown scheme 'http:' in \"http://host/a.img\": the agent accepts flash:, bootflash:, "
                          "usb: and file:"),
    ("flash:images/../../etc/passwd", "holds a '.' or '..' segment, which the agent refuses"),
    ("flash:images/%2e%2E/shadow", "holds a '.' or '..' segment"),
    ("flash:" + "a" * 250, "is 256 octets long; the agent takes at most 255 (vorlanImageCheckImageName)"),
    ("images/new.img", "names no storage area: write it with a scheme"),
]


@pytest.mark.parametrize("uri,words", MANAGER_REFUSALS, ids=[m[1][:24] for m in MANAGER_REFUSALS])
def test_manager_side_refusals_send_nothing(agent, uri, words):
    before = len(agent.stack.agent_log.lines)
    done = agent.run(agent.v2c(), "check", uri, "--json")
    assert done.returncode == 64
    assert words in done.stderr, done.stderr
    assert words in json.loads(done.stdout)["error"]
    time.sleep(0.2)
    assert not any("RESERVE1" in line for line in agent.stack.agent_log.lines[before:]), "a SET was sent"


# -- indexes

def test_indexes_are_drawn_at_random(agent):
    def check(*extra):
        done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--json", *extra)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)["index"]

    indexes = [check() for _ in range(3)] + [check("--keep"), check("--keep")]
    assert len(set(indexes)) == 5 and all(1 <= i <= INDEX_TOP for i in indexes), indexes
    assert agent.listed_indexes() == sorted(indexes[3:])


def test_kept_check_is_shown_and_deleted(agent):
    done = agent.run(agent.v2c(), "check", "--keep", "flash:images/incompatible.img", "--json")
    assert done.returncode == 1, done.stderr
    checked = json.loads(done.stdout)
    index = checked["index"]
    assert f"kept check {index}" in done.stderr
    assert agent.listed_indexes() == [index]

    listed = agent.run(agent.v2c(), "list")
    assert listed.returncode == 0
    assert listed.stdout.splitlines()[0].split() == ["INDEX", "STATUS", "STARTED", "ENDED", "STRICT", "LOOSE", "IMAGE"]
    assert re.search(rf"^{index}\s+incompatible\s+{re.escape(checked['startTime'])}\s+{re.escape(checked['endTime'])}"
                     rf"\s+3\s+2\s+{re.escape(checked['imagePath'])}$", listed.stdout, re.M), listed.stdout
    listed = agent.run(agent.v2c(), "list", "--json")
    assert json.loads(listed.stdout) == {"checks": [{"index": index, "status": "incompatible", "statusValue": 3,
                                                     "imagePath": checked["imagePath"],
                                                     "startTime": checked["startTime"],
                                                     "endTime": checked["endTime"], "strictCount": 3,
                                                     "looseCount": 2}]}

    shown = agent.run(agent.v2c(), "show", str(index), "--json")
    assert shown.returncode == 1, shown.stderr
    report = json.loads(shown.stdout)  # the check's report, as the check printed it beside its fleet members
    assert report == dict({key: checked[key] for key in report}, uri=None)
    shown = agent.run(agent.v2c(), "show", str(index))
    assert shown.returncode == 1
    assert "flowspec" in shown.stdout and "strict" in shown.stdout
    assert (f"\nStarted: {checked['startTime']}\nEnded: {checked['endTime']}\nFindings: 3 strict, 2 loose\n"
            in shown.stdout), shown.stdout

    deleted = agent.run(agent.v2c(), "delete", str(index))
    assert deleted.returncode == 0, deleted.stderr
    assert agent.listed_indexes() == []
    for words in (["show", str(index)], ["delete", str(index)]):
        gone = agent.run(agent.v2c(), *words)
        assert gone.returncode == 3
        assert f"holds no check {index}" in gone.stderr
    assert agent.run(agent.v2c(), "list").stdout == "The agent holds no checks.\n"


# -- connections and credentials

@pytest.mark.parametrize("words", [["list"], ["check", "flash:images/compatible.img"], ["show", "1"],
                                   ["delete", "1"]], ids=lambda w: w[0])
def test_agent_that_does_not_answer(tmp_path, words):
    port = free_udp_port()  # nobody listens there
    address = f"udp:127.0.0.1:{port}"
    env = client_env(tmp_path)
    done = subprocess.run([str(IMAGECHECK), "-v2c", "-c", "nobody-knows-this", "-t", "1", "-r", "0", address,
                           *words], capture_output=True, text=True, timeout=20, env=env)
    assert done.returncode == 3
    assert f"no answer from {address}" in done.stderr
    assert "nobody-knows-this" not in done.stdout + done.stderr


def test_snmpv3_auth_priv_runs_a_check(agent):
    done = agent.run(agent.v3(), "check", "flash:images/incompatible.img", "--json")
    assert done.returncode == 1, done.stderr
    assert len(json.loads(done.stdout)["findings"]) == len(INCOMPATIBLE_FINDINGS)
    assert_no_secret(agent, done)
    # snmpd took the user from its configuration without a complaint
    log = agent.stack.agent_log.text()
    assert not re.search(r"(?i)(error|warning|unknown).*(createUser|rwuser)", log), log


QUICK = ("-r", "0", "-t", "1")  # an agent that drops the request: give up soon
WRONG_CREDENTIALS = [
    # name, connection options from the agent, words the error must hold
    ("v3 wrong auth passphrase", lambda a: a.v3(auth_pass="wrong" + secrets.token_hex(6)), "Authentication failure"),
    ("v3 wrong privacy passphrase", lambda a: a.v3(priv_pass="wrong" + secrets.token_hex(6), timing=QUICK),
     "no answer from"),
    ("v3 unknown user", lambda a: a.v3(user="nosuchuser"), "Unknown user name"),
    ("v2c wrong community", lambda a: a.v2c(community="wrong" + secrets.token_hex(6), timing=QUICK),
     "no answer from"),
]


@pytest.mark.parametrize("case", WRONG_CREDENTIALS, ids=[c[0] for c in WRONG_CREDENTIALS])
def test_wrong_credentials(agent, case):
    _, connection, words = case
    options = connection(agent)
    done = agent.run(options, "check", "flash:images/compatible.img")
    assert done.returncode == 3
    assert words in done.stderr, done.stderr
    given = [options[i + 1] for i, o in enumerate(options) if o in ("-c", "-A", "-X")]
    for secret in agent.secrets() + given:
        assert secret not in done.stdout + done.stderr, "a credential was printed"
    assert agent.listed_indexes() == []


def test_defaults_from_the_users_snmp_conf(agent):
    (agent.conf_dir / "snmp.conf").write_text(f"defVersion 3\ndefSecurityName {agent.user}\n"
                                              f"defSecurityLevel authPriv\ndefAuthType SHA\ndefPrivType AES\n"
                                              f"defAuthPassphrase {agent.auth_pass}\n"
                                              f"defPrivPassphrase {agent.priv_pass}\n")
    done = agent.run([agent.address], "check", "flash:images/compatible.img")
    assert done.returncode == 0, done.stderr
    assert re.match(r"Check \d+: compatible\n", done.stdout)
    assert_no_secret(agent, done)


# -- the command line

USAGE = [
    # name, words after the connection options, exit status, words on stderr
    ("no command", [], 64, "no command given"),
    ("unknown command", ["start"], 64, "unknown command 'start'"),
    ("bad index", ["show", "0"], 64, "not an operation index"),
    ("bad timeout", ["check", "flash:x.img", "--timeout", "soon"], 64, "--timeout wants seconds"),
    ("bad duration", ["cleanup", "--older-than", "12"], 64, "--older-than wants a duration such as 90s"),
    ("age and --all", ["cleanup", "--all", "--older-than", "1d"], 64, "--all and --older-than do not go together"),
    ("packet dump refused", ["-d"], 64, "would show the credentials"),
    ("net-snmp option after the agent", ["-t", "5", "list"], 64,
     "'-t' comes after the agent 'udp:127.0.0.1:"),
    ("command option before the command word", ["--json", "list"], 64,
     "the command's options go after the command word"),
]


@pytest.mark.parametrize("case", USAGE, ids=[c[0] for c in USAGE])
def test_usage_errors(agent, case):
    _, words, exit_status, message = case
    options = agent.v2c()
    if words[:1] == ["-d"]:  # an option before AGENT
        done = agent.run(["-d", *options], "list")
    else:
        done = agent.run(options, *words)
    assert done.returncode == exit_status
    assert message in done.stderr, done.stderr
    assert_no_secret(agent, done)


# Words in the wrong place, and what net-snmp's tools end at once for.
WHOLE_LINES = [
    # name, the whole command line, exit status, words on stdout, words on stderr
    ("an inventory before the agent", ["--inventory", "fleet.txt", "check", "flash:a.img"], 64, "",
     "'--inventory' is an option of the command, not of net-snmp: before the agent it goes to net-snmp, which does "
     "not know it, and its value 'fleet.txt' is taken for the agent; write it after the command word"),
    ("-j before the agent", ["-v2c", "-j", "4", "check", "flash:a.img"], 64, "", "'-j' is an option of the command"),
    ("-V alone", ["-V"], 0, "imagecheck ", ""),
    ("-V among net-snmp options", ["-v2c", "-c", "x", "-V"], 0, "(net-snmp 5.", ""),
    ("--version", ["--version"], 0, "imagecheck ", ""),
    ("-H lists net-snmp's settings", ["-H"], 0, "", "Configuration directives understood"),
    ("an option net-snmp does not know", ["-v2c", "-Q", "r1", "list"], 64, "", "invalid option -- 'Q'"),
]


@pytest.mark.parametrize("case", WHOLE_LINES, ids=[c[0] for c in WHOLE_LINES])
def test_whole_command_lines(tmp_path, case):
    _, words, exit_status, out, err = case
    done = subprocess.run([str(IMAGECHECK), *words], capture_output=True, text=True, timeout=10,
                          env=client_env(tmp_path))
    assert done.returncode == exit_status, done.stderr
    assert out in done.stdout and err in done.stderr, (done.stdout, done.stderr)
    assert "Unknown token" not in done.stderr and "no command given" not in done.stderr


def test_help_lists_own_commands_first_and_points_to_net_snmp(tmp_path):
    done = subprocess.run([str(IMAGECHECK), "--help"], capture_output=True, text=True, timeout=10,
                          env=client_env(tmp_path))
    assert done.returncode == 0
    text = done.stdout
    for status in ("0 ", "1 ", "2 ", "3 ", "64 ", "130 "):
        assert re.search(rf"^\s+{status}", text, re.M), status
    assert text.startswith("Usage: imagecheck")
    order = [text.index(w) for w in ("Commands:", "cleanup", "Fleet options", "--nagios", "Exit status",
                                     "NET-SNMP OPTIONS are")]
    assert order == sorted(order)
    assert "-v 1|2c|3" in text and "snmpget --help" in text
    assert "-e ENGINE-ID" not in text, "net-snmp's option list reprinted"


def test_runs_leave_no_state_behind(agent):
    """A manager command keeps nothing between runs. net-snmp appends its
    own engine's boots and ID to snmpapp.conf in the persistent directory
    (by default the machine's, which every net-snmp command reads) when a
    program ends through snmp_shutdown; two runs ending at once leave the
    ID twice, and every net-snmp command after them prints a warning."""
    for connection in (agent.v2c(), agent.v3()):
        assert agent.run(connection, "list").returncode == 0
    assert agent.run(agent.v3(), "check", "flash:images/compatible.img").returncode == 0
    assert agent.run(agent.v2c(), "cleanup", "--all").returncode == 0
    assert sorted(p.name for p in agent.client_persist.glob("*.conf")) == []


def test_empty_list_says_what_it_cannot_tell(agent):
    done = agent.run(agent.v2c(), "list")
    assert done.returncode == 0
    assert done.stdout == "The agent holds no checks.\n"
    assert "cannot reach its check service" in done.stderr and "run a check" in done.stderr


@pytest.mark.parametrize("words", [["list", "--json"], ["show", "5", "--json"], ["delete", "5", "--json"],
                                   ["cleanup", "--json"], ["check", "flash:images/compatible.img", "--json"]],
                         ids=lambda w: w[0])
def test_json_failures_are_one_object(tmp_path, words):
    address = f"udp:127.0.0.1:{free_udp_port()}"  # nobody listens there
    env = client_env(tmp_path)
    done = subprocess.run([str(IMAGECHECK), "-v2c", "-c", "x", "-t", "0.5", "-r", "0", address, *words],
                          capture_output=True, text=True, timeout=20, env=env)
    assert done.returncode == 3
    assert f"no answer from {address}" in json.loads(done.stdout)["error"]


def test_show_says_the_agent_keeps_no_uri(agent):
    done = agent.run(agent.v2c(), "check", "--keep", "flash:images/compatible.img", "--json")
    index = json.loads(done.stdout)["index"]
    shown = agent.run(agent.v2c(), "show", str(index))
    assert shown.returncode == 0
    assert (f"Image: {agent.stack.flash}/images/compatible.img (the path on the device; the agent does not keep "
            "the URI it was given)") in shown.stdout


def test_create_refused_with_generr_says_the_service_is_unreachable(agent):
    agent.stack.stop_daemon()
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img")
    assert done.returncode == 3
    assert "genErr" in done.stderr and "the agent could not reach its check service" in done.stderr


@pytest.mark.parametrize("version", ["-v2c", "-v1"])
def test_read_only_community_is_told_it_cannot_write(agent, version):
    read_only = "ro" + secrets.token_hex(6)
    agent.stack.stop_agent()
    agent.stack.start_agent(extra_conf=f"rocommunity {read_only} 127.0.0.1\n")
    done = agent.run([version, "-c", read_only, "-r", "1", "-t", "3", agent.address],
                     "check", "flash:images/compatible.img")
    assert done.returncode == 3
    assert "the agent does not let these credentials write" in done.stderr, done.stderr
    assert agent.listed_indexes() == []


def test_interrupt_while_the_create_is_in_flight_ends_at_once_and_removes_it(agent):
    # the agent makes the check but its answer is lost: the create stays in flight for -t
    relay = UdpRelay(agent.stack.port, drop_answers=1)
    proc = subprocess.Popen([str(IMAGECHECK), "-v2c", "-c", agent.stack.community, "-r", "0", "-t", "40",
                             f"udp:127.0.0.1:{relay.port}", "check", "flash:images/compatible.img"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=agent.env())
    try:
        assert relay.wait_for(lambda r: r.dropped == 1), "the create did not reach the agent"
        assert len(agent.listed_indexes()) == 1
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)  # well before the create's -t
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        relay.stop()
    assert proc.returncode == 130, err
    assert "interrupted while creating a check of" in err, err
    assert "removed it" in err, err
    assert relay.requests == 2  # the create and the destroy
    assert agent.listed_indexes() == []


# -- checks that never finish: a stand-in service on the request channel

class EndlessService:
    """Listens where imagecheckd would and holds every added operation in
    progress for ever: GET and GETNEXT of operations and of their summaries
    (the time of the ADD, no end time), no findings, ADD and DELETE recorded.
    With `summaries` False it answers no summary, as a service of an earlier
    version, and with "refused" it refuses every summary read; `final`
    {index: status} ends a check with that status."""

    def __init__(self, path: pathlib.Path, summaries=True):
        self.ops = {}
        self.started_ms = {}
        self.summaries = summaries
        self.final = {}
        self.added, self.deleted = [], []
        # after each ADD, this many exact reads answer "no such operation", as a slow service looks
        self.hide_after_add = 0
        self._hidden_gets = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._listener.bind(str(path))
        self._listener.listen(8)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, header, payload):
        result, reply = cmi_frame.ERR_PROTOCOL, b""
        with self._lock:
            if header.opcode == wire.OP_CODE:
                op = wire.parse_op(payload)
                index = op["index"]
                if header.msg_type == wire.MSG_ADD:
                    self.ops[index] = op["imageName"]
                    self.started_ms[index] = int(time.time() * 1000)
                    self.added.append(index)
                    self._hidden_gets = self.hide_after_add
                    result = 0
                elif header.msg_type == wire.MSG_DELETE:
                    self.deleted.append(index)
                    result = 0 if self.ops.pop(index, None) is not None else 0x49430001
                elif header.msg_type == wire.MSG_GET and self._hidden_gets > 0:
                    self._hidden_gets -= 1
                    result = 0x49430001
                else:
                    held = sorted(i for i in self.ops if (i == index if header.msg_type == wire.MSG_GET
                                                          else i > index))
                    if held:
                        result, reply = 0, wire.op_record(held[0], self.ops[held[0]],
                                                          status=self.final.get(held[0], 1))
                    else:
                        result = 0x49430001
            elif header.opcode == wire.RESULTS_CODE:
                result = 0x49430001  # no findings while in progress
            elif header.opcode == wire.SUMMARY_CODE and header.msg_type in (wire.MSG_GET, wire.MSG_GETNEXT):
                index = wire.parse_summary(payload)["index"]
                held = sorted(i for i in self.ops if (i == index if header.msg_type == wire.MSG_GET else i > index))
                if self.summaries == "refused":
                    result = cmi_frame.ERR_PROTOCOL
                elif held and self.summaries:
                    result, reply = 0, wire.summary_record(held[0], 1, self.started_ms[held[0]])
                else:
                    result = 0x49430001
        return cmi_frame.build_frame(header.opcode, header.msg_type, reply, sequence=header.sequence,
                                     kind=cmi_frame.KIND_REPLY, result=result, queue=header.queue)

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self._listener, selectors.EVENT_READ)
        try:
            while not self._stop.is_set():
                for key, _ in sel.select(timeout=0.1):
                    if key.fileobj is self._listener:
                        conn, _ = self._listener.accept()
                        sel.register(conn, selectors.EVENT_READ)
                        continue
                    conn = key.fileobj
                    data = conn.recv(cmi_frame.MAX_FRAME + 1)
                    if not data:
                        sel.unregister(conn)
                        conn.close()
                        continue
                    if cmi_frame.refuse_region_setup(conn, data):
                        continue  # this service speaks the socket only
                    header, payload = cmi_frame.parse_frame(data, kind=cmi_frame.KIND_REQUEST)
                    conn.send(self._answer(header, payload))
        finally:
            for key in list(sel.get_map().values()):
                key.fileobj.close()

    def stop(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def endless(agent_arch, tmp_path):
    assert IMAGECHECK.exists(), f"{IMAGECHECK} is not built"
    stack = Stack(tmp_path)
    service = EndlessService(stack.socket)
    a = Agent(stack, tmp_path)
    try:
        start_agent(stack, a.user, a.auth_pass, a.priv_pass)
        stack.copy_samples("compatible.img", "incompatible.img", "malformed.img")
        yield a, service
    finally:
        stack.stop()
        service.stop()


def test_no_final_status_within_the_timeout(endless):
    agent, service = endless
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--json", "--timeout", "1")
    assert done.returncode == 2
    assert len(service.added) == 1
    assert f"check {service.added[0]} had no final status within 1 s" in done.stderr
    assert json.loads(done.stdout)["status"] == "inProgress"
    assert service.deleted == service.added, "the check was not destroyed after the timeout"


@pytest.mark.parametrize("version", ["-v1", "-v2c"])
def test_an_agent_without_summaries_still_lists_shows_and_cleans_up(endless, version):
    # what the summary reads meet at an agent of an earlier version: nothing, and no error
    agent, service = endless
    service.summaries = False
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--keep", "--timeout", "0.3", "--json")
    assert done.returncode == 2
    assert (json.loads(done.stdout)["startTime"], json.loads(done.stdout)["agents"][0]["startTime"]) == (None, None)
    kept = service.added[0]
    service.final[kept] = 2  # compatible, with no end time to be read
    connection = [version, *agent.v2c()[1:]]
    listed = agent.run(connection, "list")
    assert listed.returncode == 0, listed.stderr
    assert re.search(rf"^{kept}\s+compatible\s+-\s+-\s+-\s+-\s+\S+compatible\.img$", listed.stdout, re.M), \
        listed.stdout
    (row,) = json.loads(agent.run(connection, "list", "--json").stdout)["checks"]
    assert [row[k] for k in ("startTime", "endTime", "strictCount", "looseCount")] == [None] * 4
    shown = agent.run(connection, "show", str(kept))
    assert shown.returncode == 0, shown.stderr
    assert "Started:" not in shown.stdout and "Findings:" not in shown.stdout
    report = json.loads(agent.run(connection, "show", str(kept), "--json").stdout)
    assert [report[k] for k in ("startTime", "endTime", "strictCount", "looseCount", "failureReason")] == [None] * 5
    cleaned = agent.run(connection, "cleanup", "--older-than", "0s")
    assert cleaned.returncode == 0, cleaned.stderr
    assert cleaned.stdout == "Removed 0 checks; left 1 check whose end time the agent does not tell.\n"
    assert "tells no check's end time" in cleaned.stderr
    assert service.deleted == []
    cleaned = agent.run(connection, "cleanup")
    assert cleaned.returncode == 0, cleaned.stderr
    assert service.deleted == [kept]


SUMMARY_REFUSED = [
    # words, what the message says could not be read (a GETBULK that runs on into the summary
    # table gets genErr for the whole request, whichever column it started from; SNMPv1's
    # GETNEXT reaches it only in the walks of the summary columns)
    (["list"], "the list of checks"),
    (["list", "--json"], "the list of checks"),
    (["cleanup", "--older-than", "1h"], "the list of checks"),
    (["show", "{kept}"], "the check's"),
]


@pytest.mark.parametrize("version", ["-v1", "-v2c"])
@pytest.mark.parametrize("case", SUMMARY_REFUSED, ids=[" ".join(c[0]) for c in SUMMARY_REFUSED])
def test_a_summary_read_the_agent_refuses_is_an_error(endless, case, version):
    # genErr from the agent on a summary read is never an empty column or a shorter list
    words, what = case
    agent, service = endless
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--keep", "--timeout", "0.3")
    assert done.returncode == 2
    kept = service.added[0]
    service.summaries = "refused"
    done = agent.run([version, *agent.v2c()[1:]], *[w.format(kept=kept) for w in words])
    assert done.returncode == 3, done.stdout + done.stderr
    if "--json" in words:
        assert "genErr" in json.loads(done.stdout)["error"]
    else:
        assert done.stdout == ""
    assert f"the agent could not read {what}" in done.stderr and "genErr" in done.stderr, done.stderr
    assert service.deleted == []


def test_a_read_answered_with_nothing_is_asked_again(endless):
    agent, service = endless
    service.hide_after_add = 2  # the first two status reads find nothing
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--timeout", "2")
    assert done.returncode == 2
    assert "no longer listed" not in done.stderr, done.stderr
    assert f"check {service.added[0]} had no final status within 2 s" in done.stderr
    assert service.deleted == service.added


def test_kept_check_in_progress_stays(endless):
    agent, service = endless
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--keep", "--timeout", "0.5")
    assert done.returncode == 2
    assert service.deleted == []
    shown = agent.run(agent.v2c(), "show", str(service.added[0]))
    assert shown.returncode == 2
    assert f"check {service.added[0]} has no final status yet" in shown.stderr
    assert re.search(r"^Started: \S+Z\nEnded: - \(in progress\)\nFindings: 0 strict, 0 loose$", shown.stdout, re.M), \
        shown.stdout


def test_interrupt_destroys_the_check(endless):
    agent, service = endless
    proc = subprocess.Popen([str(IMAGECHECK), *agent.v2c(), "check", "flash:images/compatible.img",
                             "--timeout", "50"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=agent.env())
    try:
        for _ in range(200):  # until the check is created (bounded: 10 s)
            if service.added:
                break
            time.sleep(0.05)
        assert len(service.added) == 1
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    assert proc.returncode == 130, err
    assert f"interrupted while check {service.added[0]} was in progress" in err
    assert service.deleted == service.added


def test_progress_on_a_terminal_is_one_redrawn_line(endless):
    agent, _ = endless
    proc, out, progress = run_with_stderr_on_a_terminal(
        [str(IMAGECHECK), *agent.v2c(), "check", "flash:images/compatible.img", "--timeout", "0.5"],
        env=agent.env(TERM="xterm"), timeout=30)
    assert proc.returncode == 2
    assert "\r\x1b[K" in progress
    assert re.search(r"checking flash:images/compatible\.img \(check \d+\)", progress), progress
    assert "started" not in progress, "plain lines on a terminal"
    assert "\r" not in out and "checking" not in out, "progress on the standard output"


# -- removal when the agent keeps no row, many managers, clean-up

def keep_check(agent, image):
    done = agent.run(agent.v2c(), "check", "--keep", f"flash:images/{image}", "--json")
    assert done.returncode in (0, 1, 2), done.stderr
    return json.loads(done.stdout)["index"]


def test_delete_and_cleanup_after_an_agent_restart(agent):
    kept = [keep_check(agent, image) for image in ("compatible.img", "incompatible.img", "malformed.img")]
    # a restarted snmpd keeps no row of any check: destroy alone answers genErr
    agent.stack.stop_agent()
    start_agent(agent.stack, agent.user, agent.auth_pass, agent.priv_pass)
    assert sorted(agent.listed_indexes()) == sorted(kept)

    deleted = agent.run(agent.v2c(), "delete", str(kept[0]))
    assert deleted.returncode == 0, deleted.stderr
    assert deleted.stdout == f"Deleted check {kept[0]}.\n"
    ends = {c["index"]: c["endTime"] for c in json.loads(agent.run(agent.v2c(), "list", "--json").stdout)["checks"]}
    cleaned = agent.run(agent.v2c(), "cleanup", "--json")
    assert cleaned.returncode == 0, cleaned.stderr
    assert json.loads(cleaned.stdout) == {
        "removed": [{"index": i, "status": s, "endTime": ends[i]}
                    for i, s in sorted(zip(kept[1:], ("incompatible", "failed")))],
        "failed": [], "inProgressLeft": 0, "newerLeft": 0, "undatedLeft": 0}
    assert agent.listed_indexes() == []


def test_cleanup_older_than_removes_the_checks_that_ended_before_then(agent):
    old = {keep_check(agent, "compatible.img"): "compatible", keep_check(agent, "malformed.img"): "failed"}
    time.sleep(3)  # the old checks ended more than the 2 s below before the cleanup
    new = keep_check(agent, "incompatible.img")
    cleaned = agent.run(agent.v2c(), "cleanup", "--older-than", "2s")
    assert cleaned.returncode == 0, cleaned.stderr
    *removed, summary = cleaned.stdout.splitlines()
    images = {"compatible": "compatible.img", "failed": "malformed.img"}
    assert sorted(removed) == sorted(f"Removed check {i} ({s}): {agent.stack.flash}/images/{images[s]}"
                                     for i, s in old.items())
    assert re.fullmatch(r"Removed 2 checks; left 1 check that ended since \S+Z\.", summary), summary
    assert agent.listed_indexes() == [new]
    cleaned = agent.run(agent.v2c(), "cleanup", "--older-than", "1d", "--json")
    assert cleaned.returncode == 0, cleaned.stderr
    assert json.loads(cleaned.stdout) == {"removed": [], "failed": [], "inProgressLeft": 0, "newerLeft": 1,
                                          "undatedLeft": 0}
    assert agent.listed_indexes() == [new]


def test_concurrent_checks_leave_nothing_and_spare_a_waiting_row(agent):
    # another manager's row, made with createAndWait: invisible to every read
    waiting = f"{ENTRY}.1"
    agent.stack.snmp("snmpset", waiting, "i", "5", check=True)
    runs = [subprocess.Popen([str(IMAGECHECK), *agent.v2c(timing=("-r", "2", "-t", "10")), "check",
                              f"flash:images/{('compatible.img', 'incompatible.img')[n % 2]}", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=agent.env())
            for n in range(24)]
    outcomes = []
    for proc in runs:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        outcomes.append((proc.returncode, err))
        assert proc.returncode in (0, 1), err
        assert json.loads(out)["status"] in ("compatible", "incompatible")
    assert [code for code, _ in outcomes].count(1) == 12
    assert agent.listed_indexes() == [], "a check was left behind"
    # the waiting row is still there: naming its image and activating it works
    activated = agent.stack.snmp("snmpset", f"{NAME}.1", "s", "flash:images/compatible.img",
                                 waiting, "i", "1")
    assert activated.returncode == 0, activated.stderr
    assert agent.listed_indexes() == [1]


def test_cleanup_leaves_checks_in_progress_unless_all(endless):
    agent, service = endless
    done = agent.run(agent.v2c(), "check", "flash:images/compatible.img", "--keep", "--timeout", "0.3")
    assert done.returncode == 2 and len(service.added) == 1
    kept = service.added[0]
    cleaned = agent.run(agent.v2c(), "cleanup")
    assert cleaned.returncode == 0, cleaned.stderr
    assert cleaned.stdout == "Removed 0 checks; left 1 in progress (cleanup --all removes those too).\n"
    cleaned = agent.run(agent.v2c(), "cleanup", "--older-than", "0s")  # no end time: never old
    assert cleaned.returncode == 0, cleaned.stderr
    assert cleaned.stdout == "Removed 0 checks; left 1 in progress.\n"
    assert service.deleted == []
    cleaned = agent.run(agent.v2c(), "cleanup", "--all")
    assert cleaned.returncode == 0, cleaned.stderr
    assert cleaned.stdout == (f"Removed check {kept} (inProgress): {agent.stack.flash}/images/compatible.img\n"
                              "Removed 1 check.\n")
    assert service.deleted == [kept]


def test_interrupted_check_is_removed_after_another_managers_create_dropped_its_row(endless):
    agent, service = endless
    proc = subprocess.Popen([str(IMAGECHECK), *agent.v2c(), "check", "flash:images/compatible.img",
                             "--timeout", "50"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=agent.env())
    try:
        for _ in range(200):  # until the check is created (bounded: 10 s)
            if service.added:
                break
            time.sleep(0.05)
        assert len(service.added) == 1
        index = service.added[0]
        # another manager's createAndGo on the same index is refused, and the
        # agent drops the row it kept for the check with it
        other = agent.stack.snmp("snmpset", f"{ENTRY}.{index}", "i", "4",
                                 f"{NAME}.{index}", "s", "flash:images/compatible.img")
        assert "inconsistentValue" in other.stderr, other.stderr
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    assert proc.returncode == 130, err
    assert service.deleted == [index], err
    assert "could not remove" not in err


FORGED = "\nimagecheck: check 1: compatible after 0.0 s\x1b[2J"
OUTSIDE_INPUT = [
    # name, connection options and command words from the agent fixture
    ("image URI", lambda a: [*a.v2c(), "check", "flash:images/x" + FORGED]),
    ("agent name", lambda a: ["-v2c", "-c", a.stack.community, "-r", "0", "-t", "1", a.address + FORGED, "list"]),
]


@pytest.mark.parametrize("case", OUTSIDE_INPUT, ids=[c[0] for c in OUTSIDE_INPUT])
def test_message_lines_escape_outside_input(agent, case):
    _, words = case
    done = agent.run([], *words(agent))
    assert done.returncode != 0
    assert "\x1b" not in done.stderr
    # net-snmp's own note on creating its persistent directory is not ours
    lines = [line for line in done.stderr.splitlines()
             if not line.startswith(("Created directory:", "Usage: imagecheck "))]
    assert lines and all(line.startswith("imagecheck: ") for line in lines), lines
    assert not any(line.startswith("imagecheck: check 1: compatible") for line in lines), lines
    assert any("\\x0aimagecheck: check 1: compatible after 0.0 s\\x1b[2J" in line for line in lines), lines
