"""Real processes for whole-system tests: imagecheckd and Debian's snmpd
loading the built module with dlmod, on a temporary socket and a loopback
port. Everything a Stack starts, it stops.

The agent is the host's snmpd with the module of IMGCHK_BUILD_DIR, or, for
tests run with the `agent_arch` fixture's "i386" parameter (conftest.py),
the device's: Debian's i386 snmpd loading the module of the device build
IMGCHK_I386_BUILD_DIR (scripts/setup-i386.sh). imagecheckd and the managers
are the host's in both cases."""
import contextlib
import datetime
import os
import pathlib
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

import cmi_frame
import wire
from snmpout import parse, set_error

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("IMGCHK_BUILD_DIR", ROOT / "build")).resolve()
MODULE_IN_BUILD = "infra/system_manager/lib/libmib/imagecheckmib/libimagecheckmib.so"
MODULE = BUILD / MODULE_IN_BUILD
# The platform that exports only the calls a MIB module needs, a test
# fixture of each build (platform/minimal/).
MINIMAL_PLATFORM_IN_BUILD = "platform/minimal"
PLATFORM_LIBRARIES = ("libosc.so", "libsysmgr.so", "liburiutil.so", "libvorlanhost.so")
HISTORY_TOOL = BUILD / "tools/history/vorlan-history"
IMAGECHECKD = BUILD / "imagecheckd/imagecheckd"
SNMPD = "/usr/sbin/snmpd"
# As Debian's unit starts it: without SMUX, which would listen on TCP
# 0.0.0.0:199, and without the event MIB's triggers.
SNMPD_MODULE_OPTIONS = ["-I", "-smux,mteTrigger,mteTriggerConf"]
ENTERPRISE = int(os.environ.get("IMGCHK_ENTERPRISE_NUMBER", "32473"))
REG_OID = f"1.3.6.1.4.1.{ENTERPRISE}.9.99990"
OP_COLUMN = REG_OID + ".1.1.1.1"     # + .c.index
RESULTS_COLUMN = REG_OID + ".1.1.2.1"  # + .c.index.feature.cap
# Columns of the operation table (+ .index) and of the results table
# (+ .index.feature.cap).
NAME, STATUS, ENTRY = f"{OP_COLUMN}.2", f"{OP_COLUMN}.3", f"{OP_COLUMN}.4"
FEATURE_NAME, CAP_TEXT, CAP_REQ, DESCR = (f"{RESULTS_COLUMN}.{c}" for c in (3, 4, 5, 6))
# The summary table (+ .c.index), augmenting the operation table, and the
# completion notification with its variables.
SUMMARY_COLUMN = REG_OID + ".1.1.3.1"
START_TIME, END_TIME, STRICT_COUNT, LOOSE_COUNT, FAILURE_REASON = (f"{SUMMARY_COLUMN}.{c}" for c in range(1, 6))
COMPLETED = REG_OID + ".0.1"
SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"
SNMPTRAPD = "/usr/sbin/snmptrapd"
# UCD-DLMOD-MIB's dlmodStatus of the module (snmpd's first dlmod line) and
# the values a SET of it takes: unload the library, load it again.
DLMOD_STATUS = "1.3.6.1.4.1.2021.13.14.2.1.5.1"
DLMOD_LOADED, DLMOD_UNLOADED, DLMOD_LOAD, DLMOD_UNLOAD = 1, 2, 4, 5
# vorlanImageCheckEntryStatus (RowStatus) and vorlanImageCheckStatus values.
ACTIVE, NOT_IN_SERVICE, NOT_READY, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY = 1, 2, 3, 4, 5, 6
IN_PROGRESS, COMPATIBLE, INCOMPATIBLE, FAILED = 1, 2, 3, 4
SAMPLES = ROOT / "samples"
START_TIMEOUT = 15.0
# What snmpd prints when its agent address is taken, and how many ports a
# start tries.
PORT_TAKEN = "Error opening specified endpoint"
PORT_ATTEMPTS = 5
# How long a check of a sample image may take, at most, before a test that
# waits for its end gives up.
FINAL_TIMEOUT = 30.0
# snmpd runs with the sanitizer runtimes preloaded (scripts/sanitized-tests.sh):
# their own bookkeeping makes its RSS say nothing about the module.
SANITIZED = bool(os.environ.get("IMGCHK_SNMPD_PRELOAD"))
# imagecheckd's fault-injection point (imagecheckd/fault_injection.h): it
# kills itself between the commit of an ADD and the ADD's reply.
FAULT_KILL_AFTER_ADD_COMMIT = "kill-after-add-commit"
# channel.spin_us of every Stack that names none, when set: 0 runs whole
# test files with the shared region's spinning off.
SPIN_US_FROM_ENV = os.environ.get("IMGCHK_CHANNEL_SPIN_US")


def tool_time_ms(text):
    """A check's time as the imagecheck command prints it (ISO 8601 UTC to
    the tenth of a second, "2026-12-25T16:44:56.7Z") in ms since the epoch;
    None for None. Anything else fails the test."""
    if text is None:
        return None
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\dZ", text), text
    when = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return round(when.timestamp() * 1000)


def client_env(folder, **extra):
    """The environment of a manager command that a test runs: numeric OIDs,
    and no snmp.conf or persistent state of this machine or its user, in
    `folder`'s client-conf and client-persist. net-snmp reads both at every
    start, and whatever another program left there (a persistent file that
    two programs wrote at once reads with a warning) would show in the
    command's output. Keywords set more variables; None unsets one."""
    conf, persist = pathlib.Path(folder) / "client-conf", pathlib.Path(folder) / "client-persist"
    conf.mkdir(parents=True, exist_ok=True)
    (persist / "cert_indexes").mkdir(parents=True, exist_ok=True)  # else the first run says it made it
    env = dict(os.environ, MIBS="", SNMPCONFPATH=str(conf), SNMP_PERSISTENT_DIR=str(persist))
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def build_of(module):
    """The build folder that holds `module`."""
    return pathlib.Path(module).parents[len(pathlib.PurePath(MODULE_IN_BUILD).parts) - 1]


def i386_agent():
    """(snmpd, module) of the device build named by IMGCHK_I386_BUILD_DIR, or
    None when it names none. A named build that lacks either fails: a run
    that asks for the 32-bit agent never passes without it."""
    named = os.environ.get("IMGCHK_I386_BUILD_DIR")
    if not named:
        return None
    build = pathlib.Path(named).resolve()
    snmpd, module = build / "i386-root/usr/sbin/snmpd", build / MODULE_IN_BUILD
    for path in (snmpd, module):
        assert path.exists(), f"{path} is missing: run scripts/setup-i386.sh {build}"
    return str(snmpd), module


class OutputLog:
    """Collects a process's output lines in a thread, so tests can wait for
    and search them. With `keep` set (a soak makes snmpd print millions of
    handler lines) only the newest lines are kept."""

    keep = None

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                if self.keep is not None and len(self.lines) > 2 * self.keep:
                    del self.lines[:-self.keep]
                self._cond.notify_all()
        stream.close()

    def wait_for(self, predicate, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


def status_kib(pid, *names):
    """Fields of a process's /proc status that count KiB (VmRSS, RssAnon,
    RssShmem: pages of shared memory, such as the channel's regions), in
    the order asked."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in names:
                fields[name] = int(value.split()[0])
    return tuple(fields[name] for name in names)


def memory_kib(pid):
    """VmRSS and RssAnon of a process, in KiB, from /proc."""
    return status_kib(pid, "VmRSS", "RssAnon")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UdpRelay:
    """A relay on loopback between a manager and the agent on `agent_port`
    that loses the agent's first `drop_answers` answers, as a lossy network
    does: the manager's requests all reach the agent. `requests` and
    `dropped` count what went through; `port` is where managers send."""

    def __init__(self, agent_port, drop_answers=0):
        self.drop_answers = drop_answers
        self.requests = 0
        self.dropped = 0
        self._manager = None
        self._front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._front.bind(("127.0.0.1", 0))
        self.port = self._front.getsockname()[1]
        self._back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._back.bind(("127.0.0.1", 0))
        self._back.connect(("127.0.0.1", agent_port))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._relay, daemon=True)
        self._thread.start()

    def _relay(self):
        while not self._stop.is_set():
            readable, _, _ = select.select([self._front, self._back], [], [], 0.1)
            if self._front in readable:
                data, self._manager = self._front.recvfrom(65536)
                self.requests += 1
                self._back.send(data)
            if self._back in readable:
                try:
                    data = self._back.recv(65536)
                except ConnectionRefusedError:
                    continue
                if self.dropped < self.drop_answers:
                    self.dropped += 1
                elif self._manager is not None:
                    self._front.sendto(data, self._manager)

    def wait_for(self, predicate, timeout=START_TIMEOUT):
        """Waits (bounded) until predicate(self) holds; returns whether it does."""
        deadline = time.monotonic() + timeout
        while not predicate(self) and time.monotonic() < deadline:
            time.sleep(0.02)
        return predicate(self)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._front.close()
        self._back.close()


def stop_process(proc, timeout=10.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


class Stack:
    """With `minimal_platform` set, snmpd finds the platform libraries of the
    minimal platform of the module's build first (LD_LIBRARY_PATH), so the
    module binds to them instead of those of its RUNPATH. Unset, the
    environment's IMGCHK_MINIMAL_PLATFORM=1 sets it, which runs whole test
    files on the minimal platform.

    `spin_us` is channel.spin_us of snmpd and imagecheckd (None: the
    environment's IMGCHK_CHANNEL_SPIN_US, else the default); 0 turns the
    shared region's spinning off on both sides."""

    def __init__(self, tmp: pathlib.Path, channel_timeout_ms=1000, platform_extra="", minimal_platform=None,
                 spin_us=None):
        self.tmp = tmp
        if minimal_platform is None:
            minimal_platform = os.environ.get("IMGCHK_MINIMAL_PLATFORM") == "1"
        self.minimal_platform = minimal_platform
        self.socket = tmp / "imagecheckd.sock"
        self.history = tmp / "trace-history"
        self.flash = tmp / "flash"
        self.flash.mkdir(exist_ok=True)
        self.community = "t" + secrets.token_hex(8)
        self.port = None
        self.platform_conf = tmp / "platform.conf"
        if spin_us is None and SPIN_US_FROM_ENV is not None:
            spin_us = int(SPIN_US_FROM_ENV)
        self.spin_us = spin_us
        spin_line = "" if spin_us is None else f"channel.spin_us = {spin_us}\n"
        self.platform_conf.write_text(spin_line +
            f"channel.socket = {self.socket}\n"
            f"channel.timeout_ms = {channel_timeout_ms}\n"
            f"trace.history.file = {self.history}\n"
            f"srvname.registry = {SAMPLES / 'services.conf'}\n"
            f"uri.root.flash = {self.flash}\n"
            f"uri.root.bootflash = {tmp / 'bootflash'}\n"
            f"uri.root.usb = {tmp / 'usb'}\n" + platform_extra)
        self.daemon_conf = tmp / "imagecheckd.conf"
        self.daemon_conf.write_text(f"catalog = {SAMPLES / 'catalog.json'}\n")
        self.env = dict(os.environ, VORLAN_PLATFORM_CONF=str(self.platform_conf), MIBS="",
                        SNMP_PERSISTENT_DIR=str(tmp / "snmp-persist"))
        self.daemon = None
        self.daemon_log = None
        self.agent = None
        self.agent_log = None

    # -- imagecheckd
    def start_daemon(self, fault=None, address_space=None, env_extra=None):
        """Starts imagecheckd; `fault` names a fault-injection point of it
        (FAULT_KILL_AFTER_ADD_COMMIT), None for none; `address_space` is its
        RLIMIT_AS in bytes (None: the test's own); `env_extra` more
        environment variables."""
        assert IMAGECHECKD.exists(), f"{IMAGECHECKD} is not built"
        # Every daemon of a test keeps its checks in the test's own database.
        conf = self.daemon_conf.read_text()
        if not any(line.split("=")[0].strip() == "database" for line in conf.splitlines()):
            self.daemon_conf.write_text(conf + f"database = {self.tmp / 'operations.db'}\n")
        env = dict(self.env)
        if fault is not None:
            env["IMAGECHECKD_FAULT_INJECTION"] = fault
        env.update(env_extra or {})

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        self.daemon = subprocess.Popen([str(IMAGECHECKD), "--config", str(self.daemon_conf), "--foreground"],
                                       env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, preexec_fn=None if address_space is None else limit)
        self.daemon_log = OutputLog(self.daemon.stdout)
        line = self.daemon_log.wait_for(lambda l: "imagecheckd: ready on" in l)
        assert line, "imagecheckd did not start:\n" + self.daemon_log.text()

    def stop_daemon(self):
        stop_process(self.daemon)

    def service_record(self, index):
        """imagecheckd's own record of operation `index` (wire.parse_op),
        asked over its socket, not through the agent; None when it holds
        none."""
        result, reply = cmi_frame.request(str(self.socket), wire.OP_CODE, wire.MSG_GET, wire.op_record(index))
        return wire.parse_op(reply) if result == 0 else None

    def service_add(self, index, name="", entry_status=4):
        """An ADD of operation `index` (image path `name`) straight to
        imagecheckd over its socket, as another client of it would send it;
        the service's result (0: added)."""
        result, _ = cmi_frame.request(str(self.socket), wire.OP_CODE, wire.MSG_ADD,
                                      wire.op_record(index, str(name), entry_status))
        return result

    def service_check(self, index, image):
        """Checks the sample `image` as operation `index` through imagecheckd
        itself (service_add), and returns its final status."""
        assert self.service_add(index, self.copy_samples(image) / image) == 0
        return self.wait_service_final(index)["status"]

    def service_summary(self, index):
        """imagecheckd's summary of operation `index` (wire.parse_summary),
        asked over its socket; None when it holds none."""
        result, reply = cmi_frame.request(str(self.socket), wire.SUMMARY_CODE, wire.MSG_GET,
                                          wire.summary_request(index))
        return wire.parse_summary(reply) if result == 0 else None

    def service_holds(self, index):
        """Whether imagecheckd itself holds operation `index`."""
        return self.service_record(index) is not None

    def wait_service_final(self, index, timeout=FINAL_TIMEOUT):
        """imagecheckd's record of operation `index` once its check has
        ended, asked over its socket (so that the agent sees no request for
        it); fails when the service holds no such operation, or when the
        check has not ended after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            record = self.service_record(index)
            assert record is not None, f"imagecheckd holds no operation {index}"
            if record["status"] != IN_PROGRESS:
                return record
            assert time.monotonic() < deadline, f"the check of operation {index} did not end in {timeout} s"
            time.sleep(0.01)

    def copy_samples(self, *names):
        """Copies sample images (samples/images/) into the flash's images/
        folder, where checks name them flash:images/NAME; returns the folder."""
        images = self.flash / "images"
        images.mkdir(exist_ok=True)
        for name in names:
            shutil.copy(SAMPLES / "images" / name, images / name)
        return images

    def kill_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait(5)

    # -- snmpd
    def write_agent_conf(self, extra=""):
        conf = self.tmp / "snmpd.conf"
        conf.write_text(
            f"agentAddress udp:127.0.0.1:{self.port}\n"
            f"rwcommunity {self.community} 127.0.0.1\n"
            f"dlmod image_check {MODULE}\n" + extra)
        return conf

    def start_agent(self, extra_conf="", args=()):
        assert MODULE.exists(), f"{MODULE} is not built"
        (self.tmp / "snmp-persist").mkdir(exist_ok=True)
        # The free port is closed again before snmpd binds it, so another
        # process may take it in between (tests side by side): a new port then.
        for _ in range(PORT_ATTEMPTS):
            self.port = free_udp_port()
            conf = self.write_agent_conf(extra_conf)
            cmd = [SNMPD, "-f", "-Lo", "-C", "-c", str(conf), "-p", str(self.tmp / "snmpd.pid"),
                   *SNMPD_MODULE_OPTIONS, *args]
            self.agent = subprocess.Popen(cmd, env=self.agent_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT)
            self.agent_log = OutputLog(self.agent.stdout)
            started = self.agent_log.wait_for(lambda l: "NET-SNMP version" in l or PORT_TAKEN in l)
            if started is None or PORT_TAKEN not in started:
                break
            stop_process(self.agent)
        assert started and PORT_TAKEN not in started, "snmpd did not start:\n" + self.agent_log.text()

    def agent_env(self):
        if not self.minimal_platform:
            return self.env
        folder = build_of(MODULE) / MINIMAL_PLATFORM_IN_BUILD
        for name in PLATFORM_LIBRARIES:
            assert (folder / name).exists(), f"{folder / name} is not built"
        env = dict(self.env, LD_LIBRARY_PATH=str(folder))
        if "ASAN_OPTIONS" in env:
            # Without indxobj_destroy the module leaves its pending row store
            # (the container and the rows it holds) at unload, which
            # LeakSanitizer reports at snmpd's exit in the sanitized run. The
            # other checks stay on, and so does the leak check of the full
            # platform.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        return env

    def platform_libraries(self):
        """The files of the platform libraries mapped into the running snmpd."""
        with open(f"/proc/{self.agent.pid}/maps") as maps:
            paths = {line.split()[-1] for line in maps if len(line.split()) >= 6}
        return sorted(p for p in paths if pathlib.Path(p).name in PLATFORM_LIBRARIES)

    def stop_agent(self):
        stop_process(self.agent)

    def reload_agent(self):
        """snmpd's reload, as Debian's unit sends it (SIGHUP): it reads its
        configuration again, unloading every dlmod module and loading it
        anew. Returns once snmpd says it has restarted.

        A SIGHUP that comes while snmpd is still starting, after its version
        line, can be lost on a busy machine, so the signal goes
        once snmpd has answered a request (sysUpTime, not the module's):
        then it is in its main loop. While no restart shows, more requests
        wake that loop, which looks at the flag each time it wakes."""
        self.snmp("snmpget", "1.3.6.1.2.1.1.3.0", check=True)
        restarts = self.agent_log.text().count(" restarted")
        self.agent.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + START_TIMEOUT
        while not self.agent_log.wait_for(lambda _: self.agent_log.text().count(" restarted") > restarts,
                                          timeout=1.0):
            assert time.monotonic() < deadline, "snmpd did not restart on SIGHUP:\n" + self.agent_log.text()[-4000:]
            self.snmp("snmpget", "1.3.6.1.2.1.1.3.0")

    # -- what the agent process holds, from /proc
    def agent_mappings(self, name):
        """Mappings of snmpd's address space whose path holds `name`
        (a shared region of the channel is "/memfd:cmi-region")."""
        with open(f"/proc/{self.agent.pid}/maps") as maps:
            return sum(name in line for line in maps)

    def agent_fds(self):
        return len(os.listdir(f"/proc/{self.agent.pid}/fd"))

    def agent_memory_kib(self):
        """snmpd's resident memory and, of it, its shared memory, in KiB."""
        return status_kib(self.agent.pid, "VmRSS", "RssShmem")

    def stop(self):
        self.stop_agent()
        self.stop_daemon()

    # -- the event history
    def read_history(self, *args):
        """vorlan-history run on the stack's history file (with `args`),
        finished."""
        return subprocess.run([str(HISTORY_TOOL), "--file", str(self.history), *args], capture_output=True,
                              text=True, timeout=30)

    def history_texts(self):
        """The texts of the records of the last snmpd this Stack started, as
        vorlan-history prints them after `level=` ("101 Entering ..."),
        oldest first."""
        done = self.read_history()
        assert done.returncode == 0, done.stderr
        return [line.split(" level=", 1)[1] for line in done.stdout.splitlines()
                if f" pid={self.agent.pid} " in line and " level=" in line]

    def summary_requests_traced(self):
        """How many summary requests the module of the running snmpd has
        traced (one per followed check and run of its alarm)."""
        return sum("calling MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY" in text for text in self.history_texts())

    # -- net-snmp command-line clients
    def snmpset(self, *varbinds):
        """One snmpset of `varbinds`: its error status's name, "noError" for
        none (snmpout.set_error)."""
        return set_error(self.snmp("snmpset", *varbinds))

    def snmp(self, tool, *args, check=False, wait=3, retries=0, timeout=None, numeric=True):
        """One run of a net-snmp tool against the agent, finished: `wait`
        seconds for each response (-t) and `retries` resends (-r), None for
        the tool's own (1 s, 5 resends); the run itself is bounded by
        `timeout` seconds (by default well past what the tool can take).
        OIDs print numeric (-On) unless `numeric` is false (snmptable needs
        the names)."""
        timing = [*(["-r", str(retries)] if retries is not None else []),
                  *(["-t", str(wait)] if wait is not None else [])]
        cmd = [tool, "-v2c", "-c", self.community, *(["-On"] if numeric else []), *timing,
               f"udp:127.0.0.1:{self.port}", *args]
        if timeout is None:
            timeout = (wait or 1) * ((retries if retries is not None else 5) + 1) * 4 + 30
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=client_env(self.tmp))
        if check:
            assert done.returncode == 0, f"{cmd} failed: {done.stderr}"
        return done

    def wait_final(self, index, timeout=FINAL_TIMEOUT, wait=3):
        """The status of operation `index`, read through the agent, once its
        check has ended; fails when the agent answers anything but a status,
        or when the check has not ended after `timeout` seconds. `wait` is
        each read's -t."""
        deadline = time.monotonic() + timeout
        while True:
            done = self.snmp("snmpget", f"{STATUS}.{index}", wait=wait)
            rows = parse(done.stdout)
            assert len(rows) == 1 and rows[0][1] == "INTEGER", f"operation {index}: {done.stdout}{done.stderr}"
            if rows[0][2] != IN_PROGRESS:
                return rows[0][2]
            assert time.monotonic() < deadline, f"the check of operation {index} did not end in {timeout} s"
            time.sleep(0.02)


@contextlib.contextmanager
def running_stack(tmp):
    """A Stack on the folder `tmp` with imagecheckd and snmpd started; both
    are stopped on the way out."""
    s = Stack(tmp)
    try:
        s.start_daemon()
        s.start_agent()
        yield s
    finally:
        s.stop()


@contextlib.contextmanager
def agent_before_rogue(stack, script=None, extra_conf=""):
    """snmpd with the module in front of a scripted RogueService on the
    stack's socket (no imagecheckd); yields the service. The service's own
    failure fails the test; both are stopped on the way out. `extra_conf`
    goes into snmpd's configuration."""
    from rogue_service import RogueService
    service = RogueService(stack.socket, script) if script is not None else RogueService(stack.socket)
    service.start()
    try:
        stack.start_agent(extra_conf)
        yield service
        assert service.error is None, service.error
    finally:
        stack.stop_agent()
        service.stop()


def date_and_time(ms):
    """The 11-byte DateAndTime (UTC, deci-seconds) of `ms` milliseconds since
    the epoch; b"" for 0, no such time."""
    if ms == 0:
        return b""
    t = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    return bytes([t.year >> 8, t.year & 0xFF, t.month, t.day, t.hour, t.minute, t.second, ms % 1000 // 100,
                  ord("+"), 0, 0])


class Notification:
    """One notification as snmptrapd printed it: `pdu` ("TRAP2" or
    "INFORM"), `security` (the community or the SNMPv3 user, as snmptrapd
    says it) and `variables`, [(oid, type, value)] in order: integers as
    ints, octet strings as bytes, OIDs without their leading dot."""

    def __init__(self, line):
        head, *variables = line.split("|")
        pdu, _, self.security = head.partition(", ")
        self.pdu = pdu.removeprefix(NOTIFICATION_MARK)
        self.variables = []
        for variable in variables:
            name, _, value = variable.partition(" = ")
            kind, _, text = value.partition(": ")
            if kind in ("INTEGER", "Gauge32", "Counter32", "Timeticks"):
                text = int(text.split(")")[0].lstrip("(").split()[0])
            elif kind == "Hex-STRING":
                text = bytes.fromhex(text)
            elif kind == "OID":
                text = text.lstrip(".")
            elif value == '""':
                kind, text = "STRING", b""
            self.variables.append((name.lstrip("."), kind, text))

    @property
    def trap_oid(self):
        return next((value for name, _, value in self.variables if name == SNMP_TRAP_OID), None)

    def values(self):
        """{oid: value} of the variables after sysUpTime.0 and snmpTrapOID.0."""
        return {name: value for name, _, value in self.variables[2:]}


NOTIFICATION_MARK = "NOTIFICATION "


class TrapReceiver:
    """snmptrapd on a loopback port, printing each notification it receives
    on one line (Notification parses it). It takes every SNMPv2c trap and
    the SNMPv3 informs of USER (authPriv, SHA and AES). sink_conf() gives
    snmpd's configuration line that sends there. Everything it starts, stop()
    stops."""

    USER, AUTH, PRIV = "notify", "notify-auth-" + secrets.token_hex(4), "notify-priv-" + secrets.token_hex(4)

    def __init__(self, tmp: pathlib.Path):
        self.tmp = tmp
        self.community = "n" + secrets.token_hex(6)
        self.port = None
        self.proc = None
        self.log = None
        tmp.mkdir(exist_ok=True)
        self.conf = tmp / "snmptrapd.conf"
        self.conf.write_text("disableAuthorization yes\n"
                             f"format2 {NOTIFICATION_MARK}%P|%V|%v\\n\n"
                             f"createUser {self.USER} SHA {self.AUTH} AES {self.PRIV}\n")

    def start(self):
        env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=str(self.tmp / "persist"))
        for _ in range(PORT_ATTEMPTS):
            self.port = free_udp_port()
            self.proc = subprocess.Popen([SNMPTRAPD, "-f", "-Lo", "-n", "-On", "-Ox", "-C", "-c", str(self.conf),
                                          "-p", str(self.tmp / "snmptrapd.pid"), f"udp:127.0.0.1:{self.port}"],
                                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
            self.log = OutputLog(self.proc.stdout)
            started = self.log.wait_for(lambda l: "NET-SNMP version" in l or "Error" in l or "ouldn't" in l)
            if started is not None and "NET-SNMP version" in started:
                return
            stop_process(self.proc)
        raise AssertionError("snmptrapd did not start:\n" + self.log.text())

    def stop(self):
        stop_process(self.proc)

    def sink_conf(self, kind):
        """snmpd's line that sends its notifications here: "trap" as SNMPv2c
        traps (trap2sink), "inform" as SNMPv3 informs (trapsess -Ci)."""
        if kind == "trap":
            return f"trap2sink udp:127.0.0.1:{self.port} {self.community}\n"
        assert kind == "inform", kind
        return (f"trapsess -Ci -v3 -u {self.USER} -l authPriv -a SHA -A {self.AUTH} -x AES -X {self.PRIV} "
                f"udp:127.0.0.1:{self.port}\n")

    def notifications(self, trap_oid=None):
        """Every notification received so far (those of `trap_oid` only, when
        given), oldest first."""
        seen = [Notification(line) for line in self.log.text().splitlines() if line.startswith(NOTIFICATION_MARK)]
        return [n for n in seen if trap_oid is None or n.trap_oid == trap_oid]

    def wait_for(self, count, trap_oid, timeout=FINAL_TIMEOUT):
        """The notifications of `trap_oid` once at least `count` came, or all
        there are after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while len(self.notifications(trap_oid)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.notifications(trap_oid)


def run_with_stderr_on_a_terminal(cmd, env, timeout):
    """Runs `cmd` with its standard error on a pseudo-terminal (and its
    standard output on a pipe); returns (the finished process, its standard
    output, what it wrote to the terminal)."""
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=slave, text=True, env=env)
        os.close(slave)
        slave = None
        out, _ = proc.communicate(timeout=timeout)
        seen = b""
        while select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the process and its terminal are gone
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    return proc, out, seen.decode(errors="replace")


# -- the sample checks, written out

# Checks 1, 2 and 5 of compatible.img, incompatible.img and malformed.img
# (samples/README.md): the whole tree of the module, as (OID below REG_OID,
# type, value). FLASH stands for the stack's flash folder. featureName is the
# service registry's name of the feature (samples/services.conf); descr is
# the finding's description and detail joined by ". ". The summary counts
# the strict and loose findings and gives a failed check's reason (the
# detail of its one finding); SAMPLE_TIME stands for a DateAndTime of the
# run (assert_sample_tree).
SAMPLE_CHECKS = [(1, "compatible.img"), (2, "incompatible.img"), (5, "malformed.img")]
SAMPLE_TIME = "TIME"
MALFORMED_REASON = ("manifest is not valid JSON: parse error at line 26, column 17: syntax error while parsing object"
                    " key - invalid string: missing closing quote; last read: '\"capabilit'; expected string"
                    " literal")
SAMPLE_TREE = [
    ("1.1.1.1.2.1", "STRING", "FLASH/images/compatible.img"),
    ("1.1.1.1.2.2", "STRING", "FLASH/images/incompatible.img"),
    ("1.1.1.1.2.5", "STRING", "FLASH/images/malformed.img"),
    ("1.1.1.1.3.1", "INTEGER", 2),
    ("1.1.1.1.3.2", "INTEGER", 3),
    ("1.1.1.1.3.5", "INTEGER", 4),
    ("1.1.1.1.4.1", "INTEGER", 1),
    ("1.1.1.1.4.2", "INTEGER", 1),
    ("1.1.1.1.4.5", "INTEGER", 1),
    ("1.1.2.1.3.2.1001.2", "STRING", "ospf"),
    ("1.1.2.1.3.2.1002.3", "STRING", "bgp"),
    ("1.1.2.1.3.2.1004.2", "STRING", "aaa"),
    ("1.1.2.1.3.2.1005.1", "STRING", "telemetry"),
    ("1.1.2.1.3.2.1005.2", "STRING", "telemetry"),
    ("1.1.2.1.3.5.1.1", "STRING", "imagecheckd"),
    ("1.1.2.1.4.2.1001.2", "STRING", "bfd"),
    ("1.1.2.1.4.2.1002.3", "STRING", "flowspec"),
    ("1.1.2.1.4.2.1004.2", "STRING", "tacacs-plus"),
    ("1.1.2.1.4.2.1005.1", "STRING", "gnmi-dial-in"),
    ("1.1.2.1.4.2.1005.2", "STRING", "sampled-export"),
    ("1.1.2.1.4.5.1.1", "STRING", "image"),
    ("1.1.2.1.5.2.1001.2", "INTEGER", 2),
    ("1.1.2.1.5.2.1002.3", "INTEGER", 1),
    ("1.1.2.1.5.2.1004.2", "INTEGER", 1),
    ("1.1.2.1.5.2.1005.1", "INTEGER", 1),
    ("1.1.2.1.5.2.1005.2", "INTEGER", 2),
    ("1.1.2.1.5.5.1.1", "INTEGER", 3),
    ("1.1.2.1.6.2.1001.2", "STRING",
     "Image lacks capability bfd of ospf. After the upgrade ospf runs without bfd and behaves differently;"
     " nothing to disable"),
    ("1.1.2.1.6.2.1002.3", "STRING",
     "Image lacks capability flowspec of bgp. Disable flowspec of bgp before the upgrade: the image does not"
     " provide it"),
    ("1.1.2.1.6.2.1004.2", "STRING",
     "Image lacks capability tacacs-plus of aaa. Disable tacacs-plus of aaa before the upgrade: the image does"
     " not provide it"),
    ("1.1.2.1.6.2.1005.1", "STRING",
     "Image lacks feature telemetry. Disable gnmi-dial-in of telemetry before the upgrade: the image does not"
     " provide telemetry"),
    ("1.1.2.1.6.2.1005.2", "STRING",
     "Image lacks feature telemetry. After the upgrade telemetry no longer runs, so sampled-export is gone;"
     " nothing to disable"),
    ("1.1.2.1.6.5.1.1", "STRING",
     "Image check failed. manifest is not valid JSON: parse error at line 26, column 17: syntax error while"
     " parsing object key - invalid string: missing closing quote; last read: '\"capabilit'; expected string"
     " literal"),
    ("1.1.3.1.1.1", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.1.2", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.1.5", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.2.1", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.2.2", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.2.5", "Hex-STRING", SAMPLE_TIME),
    ("1.1.3.1.3.1", "Gauge32", 0),
    ("1.1.3.1.3.2", "Gauge32", 3),
    ("1.1.3.1.3.5", "Gauge32", 0),
    ("1.1.3.1.4.1", "Gauge32", 0),
    ("1.1.3.1.4.2", "Gauge32", 2),
    ("1.1.3.1.4.5", "Gauge32", 0),
    ("1.1.3.1.5.1", "STRING", ""),
    ("1.1.3.1.5.2", "STRING", ""),
    ("1.1.3.1.5.5", "STRING", MALFORMED_REASON),
]


def sample_tree(stack, below=""):
    """SAMPLE_TREE as full OIDs, for the stack's flash folder; only what lies
    below REG_OID.`below` when it is given."""
    prefix = f"{REG_OID}.{below}." if below else f"{REG_OID}."
    tree = [(f"{REG_OID}.{oid}", typ, value.replace("FLASH", str(stack.flash)) if typ == "STRING" else value)
            for oid, typ, value in SAMPLE_TREE]
    return [row for row in tree if row[0].startswith(prefix)]



def date_and_time_ms(octets):
    """The milliseconds since the epoch of an 11-byte UTC DateAndTime (to
    its deci-second), None for any other value."""
    if len(octets) != 11 or octets[8:] != b"+\0\0":
        return None
    year = octets[0] << 8 | octets[1]
    t = datetime.datetime(year, octets[2], octets[3], octets[4], octets[5], octets[6], tzinfo=datetime.timezone.utc)
    return int(t.timestamp()) * 1000 + octets[7] * 100


def within(ms, window):
    """Whether a time read to the deci-second (ms) may be one inside
    `window`, (first, last) in ms of the test's own clock."""
    return ms is not None and window[0] < ms + 100 and ms <= window[1]


def assert_sample_tree(got, expected, window):
    """`got` (snmpout.parse rows) is `expected` (sample_tree rows), each
    SAMPLE_TIME a DateAndTime (net-snmp prints it as Hex-STRING) inside
    `window`, and each check's start time not after its end time."""
    assert [(oid, typ) for oid, typ, _ in got] == [(oid, typ) for oid, typ, _ in expected]
    assert [row for row, want in zip(got, expected) if want[2] != SAMPLE_TIME] == \
        [want for want in expected if want[2] != SAMPLE_TIME]
    times = {oid: date_and_time_ms(bytes.fromhex(value)) for (oid, _, value), want in zip(got, expected)
             if want[2] == SAMPLE_TIME}
    for oid, ms in times.items():
        assert within(ms, window), (oid, ms, window)
    for oid, ms in times.items():
        if oid.startswith(START_TIME + "."):
            end = times.get(END_TIME + oid[len(START_TIME):])
            assert end is None or ms <= end, (oid, ms, end)
