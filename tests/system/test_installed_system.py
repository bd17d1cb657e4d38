"""The system as an administrator installs it: the Debian packages built from
this tree and installed with dpkg, imagecheckd started as its unit's
ExecStart starts it (its own user, snmpd's group, its runtime folder,
readiness through sd_notify), Debian's snmpd started with the command line of
Debian's own unit as Debian-snmp, reading the installed snippet, and the
installed imagecheck running checks over SNMPv3. An snmpd running before
the installation must still run after it and after the purge. The packages
are removed (purged) afterwards, and the system user is removed again when
the test made it. imagecheckd's state folder is made as the unit's
StateDirectory= makes it, and must be gone after the purge.

The packages come from IMGCHK_PACKAGES_DIR when it holds them (./test.sh
builds them once, packaging/build-packages.sh), else they are built here.
Needs root; skipped in the sanitized run, which tests the build tree.

Settings that other parts of the system add to platform.conf or
imagecheckd.conf belong in PLATFORM_SETTINGS and DAEMON_SETTINGS below: they
are appended to the installed files before anything starts, and the logs
must then report no unknown key."""
import contextlib
import fcntl
import functools
import grp
import gzip
import json
import os
import pathlib
import pwd
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from stack import OutputLog, free_udp_port, stop_process

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
ENTERPRISE = int(os.environ.get("IMGCHK_ENTERPRISE_NUMBER", "32473"))
PACKAGES = ("imagecheck-agent", "imagecheck")
SERVICE_USER = "imagecheckd"
SNMPD_USER = "Debian-snmp"
UNIT = pathlib.Path("/lib/systemd/system/imagecheckd.service")
SNMPD_UNIT = pathlib.Path("/lib/systemd/system/snmpd.service")
SNIPPET = pathlib.Path("/etc/snmp/snmpd.conf.d/vorlan-imagecheck.conf")
PLATFORM_CONF = pathlib.Path("/etc/vorlan/platform.conf")
DAEMON_CONF = pathlib.Path("/etc/vorlan/imagecheckd/imagecheckd.conf")
CATALOG = pathlib.Path("/etc/vorlan/imagecheckd/catalog.json")
SERVICES = pathlib.Path("/etc/vorlan/services.conf")
SOCKET = pathlib.Path("/run/vorlan/imagecheckd/imagecheckd.sock")
STATE = pathlib.Path("/var/lib/vorlan/imagecheckd")
HISTORY = pathlib.Path("/run/vorlan/trace/history.ring")
FLASH_IMAGES = pathlib.Path("/var/lib/vorlan/flash/images")
WAIT = 20.0

# Extra lines for the installed platform.conf and imagecheckd.conf (see above).
# A handful of pending rows, aged after a few seconds, so that both limits
# show within the test; the other values only have to be taken without a
# message.
PENDING_ROWS = 8
PENDING_AGE_S = 3
PLATFORM_SETTINGS = (f"module.pending_rows.max = {PENDING_ROWS}\n"
                     f"module.pending_rows.max_age_s = {PENDING_AGE_S}\n"
                     "channel.probe_interval_ms = 2000\n")
FINDINGS_BYTES = 8388608
DAEMON_SETTINGS = f"max_findings_bytes = {FINDINGS_BYTES}\nmax_finished_age = 3600\n"
ENTRY = f"1.3.6.1.4.1.{ENTERPRISE}.9.99990.1.1.1.1.4"
CREATE_AND_WAIT = 5

ONLY_OSPF_CATALOG = {"catalogFormat": 1, "features": [
    {"featureIndex": 1001, "name": "ospf",
     "capabilities": [{"capIndex": 2, "name": "bfd", "requirement": "loose"}]}]}

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="installs Debian packages: needs root"),
    pytest.mark.skipif(bool(os.environ.get("IMGCHK_SANITIZED")), reason="tests the packages, not the sanitized build"),
]


def run(*cmd, check=True, **kwargs):
    kwargs.setdefault("timeout", 600)
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kwargs)
    if check:
        assert done.returncode == 0, f"{cmd} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done


def installed(package):
    done = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return done.returncode == 0 and done.stdout == "install ok installed"


def package_files(tmp_path_factory):
    given = os.environ.get("IMGCHK_PACKAGES_DIR")
    folder = pathlib.Path(given).resolve() if given else tmp_path_factory.mktemp("packages")
    debs = sorted(folder.glob("*.deb"))
    if not debs:
        run(ROOT / "packaging/build-packages.sh", folder)
        debs = sorted(folder.glob("*.deb"))
    assert {d.name.split("_")[0] for d in debs} >= set(PACKAGES), debs
    return [d for d in debs if d.name.split("_")[0] in PACKAGES]


def unit_settings(path):
    """The [Service] settings of a unit file, each key with its values in order."""
    settings = {}
    section = None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def machine_lock():
    """The packages, the system user and /run/vorlan belong to the machine:
    two runs of this test at once (two checkouts) would install and purge
    under each other. Waits a bounded time for another run to end."""
    lock = open("/run/lock/imagecheck-installed-system.lock", "w")
    deadline = time.monotonic() + 900
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                lock.close()
                pytest.fail("another run of the installed-system test held the machine for 900 s")
            time.sleep(1)


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    lock = machine_lock()
    try:
        yield from installed_packages(tmp_path_factory)
    finally:
        lock.close()


def installed_packages(tmp_path_factory):
    if any(installed(p) for p in PACKAGES):
        pytest.skip("the image-check packages are installed on this machine already; this test installs its own")
    debs = package_files(tmp_path_factory)
    user_existed = subprocess.run(["getent", "passwd", SERVICE_USER], capture_output=True).returncode == 0
    run_existed = pathlib.Path("/run/vorlan").exists()
    # A running snmpd of the administrator's, which installing and purging
    # must leave as it is. It takes Debian's pid file when no system snmpd
    # holds it, so that a restart through Debian's init script would hit it.
    bystander_dir = pathlib.Path(tempfile.mkdtemp(prefix="imagecheck-bystander-"))
    pid_file = pathlib.Path("/run/snmpd.pid")
    took_pid_file = not pid_file.exists()
    (bystander_dir / "snmpd.conf").write_text(f"agentAddress udp:127.0.0.1:{free_udp_port()}\n")
    bystander = subprocess.Popen(
        ["/usr/sbin/snmpd", "-f", "-LOw", "-I", "-smux,mteTrigger,mteTriggerConf", "-C", "-c",
         str(bystander_dir / "snmpd.conf"), "-p", str(pid_file if took_pid_file else bystander_dir / "snmpd.pid")],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "MIBS": "", "SNMP_PERSISTENT_DIR": str(bystander_dir)},
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # apt-get rather than dpkg: it waits for the package lock when others
    # install at the same time; the dependencies are on the machine already.
    apt = ["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=900"]
    try:
        run(*apt, "install", *debs, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        assert bystander.poll() is None, "installing stopped a running snmpd"
        yield debs
    finally:
        shutil.rmtree(FLASH_IMAGES, ignore_errors=True)
        run(*apt, "purge", *PACKAGES, check=False, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        purge_left_snmpd = bystander.poll() is None
        purge_left_state = STATE.exists()
        shutil.rmtree(STATE, ignore_errors=True)
        stop_process(bystander)
        if took_pid_file:
            pid_file.unlink(missing_ok=True)
        shutil.rmtree(bystander_dir, ignore_errors=True)
        if not user_existed:
            run("userdel", SERVICE_USER, check=False)
            run("groupdel", SERVICE_USER, check=False)
        if not run_existed:
            shutil.rmtree("/run/vorlan", ignore_errors=True)
    assert purge_left_snmpd, "purging stopped a running snmpd"
    assert not purge_left_state, "purging leaves the operations database behind"


class Notifications:
    """An abstract datagram socket standing in for systemd's NOTIFY_SOCKET."""

    def __init__(self):
        self.name = "imagecheck-test-notify-" + secrets.token_hex(6)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name)
        self.messages = []

    def wait_for(self, field, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not any(field in m.split("\n") for m in self.messages):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                return False
        return True


@functools.lru_cache(maxsize=None)
def syscall_group(name):
    """The system calls of a systemd system-call group, nested groups expanded."""
    out = run("systemd-analyze", "syscall-filter", name).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= syscall_group(item) if item.startswith("@") else {item}
    return frozenset(calls)


def allowed_syscalls(unit):
    """What the unit's SystemCallFilter= lines let through: an allow list,
    then each "~" line takes away, each other line adds."""
    allowed = set()
    for line in unit["SystemCallFilter"]:
        deny = line.startswith("~")
        names = set()
        for item in line.lstrip("~").split():
            names |= syscall_group(item) if item.startswith("@") else {item}
        allowed = allowed - names if deny else allowed | names
    return allowed


def used_syscalls(trace):
    """The system calls in an strace -f log."""
    return {m.group(1) for m in re.finditer(r"^\d+\s+([a-z0-9_]+)\(", trace.read_text(), re.M)}


def start_service(notify, work, name="imagecheckd"):
    """imagecheckd as the unit's ExecStart runs it: its user and group,
    the supplementary group, the runtime and state folders, the umask, no new privileges,
    stderr on a stream named by JOURNAL_STREAM, readiness on NOTIFY_SOCKET.
    This machine has no systemd to apply the unit's sandbox, so the service
    runs under strace, and the test checks afterwards that every system call
    it made passes the unit's SystemCallFilter. Returns the process (strace),
    the log, imagecheckd's pid and the trace file."""
    unit = unit_settings(UNIT)
    user, group = unit["User"][0], unit["Group"][0]
    runtime = pathlib.Path("/run") / unit["RuntimeDirectory"][0]
    runtime.mkdir(parents=True, exist_ok=True)
    shutil.chown(runtime, user, group)
    runtime.chmod(int(unit["RuntimeDirectoryMode"][0], 8))
    state = pathlib.Path("/var/lib") / unit["StateDirectory"][0]
    state.mkdir(exist_ok=True)
    shutil.chown(state, user, group)
    state.chmod(int(unit["StateDirectoryMode"][0], 8))
    read_end, write_end = os.pipe()
    stream = os.fstat(write_end)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET": "@" + notify.name,
           "JOURNAL_STREAM": f"{stream.st_dev}:{stream.st_ino}"}
    trace_dir = work / "strace"
    trace_dir.mkdir(exist_ok=True)
    shutil.chown(trace_dir, user, group)
    trace = trace_dir / f"{name}.strace"
    argv = ["setpriv", f"--reuid={user}", f"--regid={group}",
            "--groups=" + ",".join(unit["SupplementaryGroups"][0].split()), "--no-new-privs",
            "--inh-caps=-all", "--bounding-set=-all", "strace", "-f", "-qq", "-o", str(trace), "--",
            *shlex.split(unit["ExecStart"][0])]
    umask = int(unit["UMask"][0], 8)
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
                            preexec_fn=lambda: os.umask(umask))
    os.close(write_end)
    log = OutputLog(os.fdopen(read_end, "rb"))
    deadline = time.monotonic() + WAIT
    # strace's first children are short-lived probes of what ptrace can do;
    # the service is the child that runs the ExecStart program.
    program = shlex.split(unit["ExecStart"][0])[0].encode()
    children = pathlib.Path(f"/proc/{proc.pid}/task/{proc.pid}/children")

    def service_pid():
        for child in children.read_text().split():
            try:
                if pathlib.Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")[0] == program:
                    return int(child)
            except OSError:
                pass  # a probe that has ended
        return None

    while (pid := service_pid()) is None and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    assert pid, "imagecheckd did not start under strace:\n" + log.text()
    return proc, log, pid, trace


def start_snmpd(tmp, port, user, auth, priv):
    """Debian's snmpd with the command line of Debian's unit (-u/-g
    Debian-snmp, SMUX off), on a test configuration that includes the
    installed snippet, with an SNMPv3 user limited to the snippet's view."""
    exec_start = shlex.split(unit_settings(SNMPD_UNIT)["ExecStart"][0])
    assert "-smux,mteTrigger,mteTriggerConf" in " ".join(exec_start) and "-u" in exec_start, exec_start
    tmp.mkdir(exist_ok=True)
    tmp.chmod(0o755)
    persist = tmp / "snmpd-persist"
    persist.mkdir()
    shutil.chown(persist, SNMPD_USER, SNMPD_USER)
    conf = tmp / "snmpd.conf"
    conf.write_text(f"agentAddress udp:127.0.0.1:{port}\n"
                    f"includeFile {SNIPPET}\n"
                    f"createUser {user} SHA {auth} AES {priv}\n"
                    f"rwuser {user} priv -V vorlanImageCheck\n")
    conf.chmod(0o644)
    argv = [*exec_start, "-C", "-c", str(conf), "-p", str(tmp / "snmpd.pid"), "-Lo"]
    proc = subprocess.Popen(argv, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "MIBS": "",
                                       "SNMP_PERSISTENT_DIR": str(persist)},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc, OutputLog(proc.stdout)


class Installed:
    def __init__(self, tmp):
        self.tmp = tmp
        self.port = free_udp_port()
        self.user = "ops" + secrets.token_hex(3)
        self.auth = "auth" + secrets.token_hex(8)
        self.priv = "priv" + secrets.token_hex(8)
        self.client_conf = tmp / "client"
        self.client_conf.mkdir()

    def imagecheck(self, *words, timeout=60):
        connection = ["-v3", "-l", "authPriv", "-u", self.user, "-a", "SHA", "-A", self.auth, "-x", "AES", "-X",
                      self.priv, "-r", "1", "-t", "3", f"udp:127.0.0.1:{self.port}"]
        env = {"PATH": "/usr/bin:/bin", "MIBS": "", "SNMPCONFPATH": str(self.client_conf),
               "SNMP_PERSISTENT_DIR": str(self.client_conf), "COLUMNS": "100"}
        return run("/usr/bin/imagecheck", *connection, *words, check=False, env=env, timeout=timeout)

    def snmpset(self, *varbinds):
        """net-snmp's snmpset as the same SNMPv3 user: "noError" or the error status."""
        connection = ["-v3", "-l", "authPriv", "-u", self.user, "-a", "SHA", "-A", self.auth, "-x", "AES", "-X",
                      self.priv, "-r", "1", "-t", "3", "-On", f"udp:127.0.0.1:{self.port}"]
        env = {"PATH": "/usr/bin:/bin", "MIBS": "", "SNMPCONFPATH": str(self.client_conf),
               "SNMP_PERSISTENT_DIR": str(self.client_conf)}
        done = run("/usr/bin/snmpset", *connection, *varbinds, check=False, env=env, timeout=60)
        m = re.search(r"Reason: \(?(\w+)\)?", done.stdout + done.stderr)
        if m:
            return m.group(1)
        assert done.returncode == 0, done.stdout + done.stderr
        return "noError"

    def create_and_wait(self, *indexes):
        return self.snmpset(*(w for i in indexes for w in (f"{ENTRY}.{i}", "i", str(CREATE_AND_WAIT))))

    def check_json(self, *words):
        done = self.imagecheck(*words, "--json")
        assert done.returncode in (0, 1, 2), done.stderr
        return done.returncode, json.loads(done.stdout)


def findings(report):
    return sorted((f["featureIndex"], f["capIndex"]) for f in report["findings"])


def connect_as(user, groups):
    """Connects to the service's socket as `user` with supplementary `groups`
    and sends one request: "refused" (the file mode), "closed" (the service
    hung up) or "answered"."""
    code = ("import socket, struct, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
            "try:\n"
            f"    s.connect({str(SOCKET)!r})\n"
            "except PermissionError:\n"
            "    print('refused'); sys.exit()\n"
            "s.settimeout(10)\n"
            "header = struct.pack('=IHHHHIIIIiIIIII', 0x31494D43, 1, 52, 1, 0, 7977, 1, 1, 0, 0, 0, 0, 0, 0, 0)\n"
            "try:\n"
            "    s.send(header)\n"
            "    print('answered' if s.recv(100) else 'closed')\n"
            "except (BrokenPipeError, ConnectionResetError):\n"
            "    print('closed')\n")
    primary = grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
    done = subprocess.run(["/usr/bin/python3", "-c", code], user=user, group=primary, extra_groups=groups,
                          capture_output=True, text=True, timeout=30, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_installed_system(system, tmp_path):
    # What the packages installed, and the unit checked against the installed system.
    assert pwd.getpwnam(SERVICE_USER).pw_shell in ("/usr/sbin/nologin", "/bin/false"), "a system user without a login"
    verify = run("systemd-analyze", "verify", UNIT, check=False)
    assert verify.returncode == 0 and verify.stderr.strip() == "", verify.stderr
    for program in ("/usr/bin/imagecheck", "/usr/sbin/imagecheckd", "/usr/bin/vorlan-history"):
        version = run(program, "--version").stdout
        assert re.match(rf"{pathlib.Path(program).name} {re.escape((ROOT / 'VERSION').read_text().strip())}\b",
                        version), version
    for page in ("man1/imagecheck.1", "man1/vorlan-history.1", "man5/platform.conf.5", "man5/imagecheckd.conf.5",
                 "man8/imagecheckd.8"):
        roff = gzip.decompress(pathlib.Path("/usr/share/man", page + ".gz").read_bytes()).decode()
        title = next(line for line in roff.splitlines() if line.startswith(".TH "))
        assert f'"imagecheck {(ROOT / "VERSION").read_text().strip()}"' in title, (page, title)
    # The MIB text comes with the manager's package; the agent's package says how to set it up.
    mib_owner = run("dpkg-query", "-S", "/usr/share/snmp/mibs/VORLAN-IMAGE-CHECK-MIB.txt").stdout
    assert mib_owner.startswith("imagecheck: "), mib_owner
    docs = pathlib.Path("/usr/share/doc/imagecheck-agent")
    readme = next(docs.glob("README.Debian*"))
    text = (gzip.decompress(readme.read_bytes()) if readme.suffix == ".gz" else readme.read_bytes()).decode()
    assert "systemctl enable --now imagecheckd" in text
    for package in ("imagecheck", "imagecheck-agent"):
        assert "License: Apache-2.0" in pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text()
    assert pathlib.Path("/run/vorlan/trace").stat().st_uid == pwd.getpwnam(SNMPD_USER).pw_uid, \
        "the tmpfiles entry gives the event history's folder to snmpd's user"

    if PLATFORM_SETTINGS:
        PLATFORM_CONF.write_text(PLATFORM_CONF.read_text() + PLATFORM_SETTINGS)
    if DAEMON_SETTINGS:
        DAEMON_CONF.write_text(DAEMON_CONF.read_text() + DAEMON_SETTINGS)
    FLASH_IMAGES.mkdir(parents=True, exist_ok=True)
    for image in ("compatible.img", "incompatible.img", "malformed.img"):
        shutil.copy(SAMPLES / "images" / image, FLASH_IMAGES / image)
        (FLASH_IMAGES / image).chmod(0o644)

    # snmpd's user must reach its configuration and persistent folder, which
    # pytest's 0700 folders would hide.
    work = pathlib.Path(tempfile.mkdtemp(prefix="imagecheck-installed-"))
    work.chmod(0o755)
    notify = Notifications()
    daemon, daemon_log, daemon_pid, trace = start_service(notify, work)
    agent = None
    box = Installed(work)
    try:
        assert notify.wait_for("READY=1"), "no READY=1 from imagecheckd:\n" + daemon_log.text()
        assert SOCKET.stat().st_mode & 0o777 == 0o660
        assert SOCKET.stat().st_gid == pwd.getpwnam(SNMPD_USER).pw_gid, "the socket belongs to snmpd's group"
        assert daemon_log.wait_for(lambda l: l.startswith("<6>imagecheckd: version ")), daemon_log.text()

        agent, agent_log = start_snmpd(work, box.port, box.user, box.auth, box.priv)

        # The installed imagecheck, end to end over SNMPv3 (snmpd may still be starting).
        deadline = time.monotonic() + WAIT
        while True:
            done = box.imagecheck("check", "flash:images/incompatible.img", "--json")
            if done.returncode != 3 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert done.returncode == 1, done.stderr + "\n" + agent_log.text() + "\n" + daemon_log.text()
        report = json.loads(done.stdout)
        assert report["status"] == "incompatible"
        assert findings(report) == [(1001, 2), (1002, 3), (1004, 2), (1005, 1), (1005, 2)]
        assert report["imagePath"] == str(FLASH_IMAGES / "incompatible.img")
        assert box.imagecheck("check", "flash:images/compatible.img").returncode == 0
        ps = run("ps", "-o", "user=", "-p", str(agent.pid)).stdout.strip()
        assert ps == SNMPD_USER, f"snmpd runs as {ps}"
        ps = run("ps", "-o", "user=", "-p", str(daemon_pid)).stdout.strip()
        assert ps == SERVICE_USER, f"imagecheckd runs as {ps}"

        # snmpd's user wrote the event history; vorlan-history reads it where platform.conf says.
        history = run("/usr/bin/vorlan-history", "--last", "3")
        assert "class=0x730000" in history.stdout, history.stdout + history.stderr
        assert HISTORY.stat().st_uid == pwd.getpwnam(SNMPD_USER).pw_uid

        # Nobody else gets in: not through the file mode, nor in snmpd's group.
        assert connect_as("nobody", []) == "refused"
        assert connect_as("nobody", [SNMPD_USER]) == "closed"
        assert daemon_log.wait_for(lambda l: "refused client" in l and f"uid {pwd.getpwnam('nobody').pw_uid}" in l)

        # SIGHUP with a new catalog: the next check uses it, the held check keeps its findings.
        code, held = box.check_json("check", "flash:images/incompatible.img", "--keep")
        assert code == 1
        CATALOG.write_text(json.dumps(ONLY_OSPF_CATALOG))
        os.kill(daemon_pid, signal.SIGHUP)
        assert daemon_log.wait_for(lambda l: "reloaded on SIGHUP" in l and "1 running feature(s)" in l), \
            daemon_log.text()
        assert notify.wait_for("RELOADING=1")
        code, after = box.check_json("check", "flash:images/incompatible.img")
        assert (code, findings(after)) == (1, [(1001, 2)])
        code, shown = box.check_json("show", str(held["index"]))
        assert findings(shown) == findings(held) and len(findings(held)) == 5

        # A broken catalog on SIGHUP is refused and the one in force kept.
        CATALOG.write_text("{ not a catalog")
        os.kill(daemon_pid, signal.SIGHUP)
        assert daemon_log.wait_for(lambda l: l.startswith("<3>imagecheckd: reload refused: cannot load catalog")), \
            daemon_log.text()
        code, after = box.check_json("check", "flash:images/incompatible.img")
        assert (code, findings(after)) == (1, [(1001, 2)])
        code, shown = box.check_json("show", str(held["index"]))
        assert findings(shown) == findings(held)
        assert box.imagecheck("delete", str(held["index"])).returncode == 0

        # The service-name registry is read by the module inside snmpd: snmpd's
        # reload (SIGHUP, what Debian's unit sends) loads the module anew, and
        # with it the registry.
        SERVICES.write_text(SERVICES.read_text().replace("1001 ospf\n", "1001 ospf-routing\n"))
        agent.send_signal(signal.SIGHUP)
        assert agent_log.wait_for(lambda l: "restarted" in l), agent_log.text()
        code, after = box.check_json("check", "flash:images/incompatible.img")
        names = {f["featureIndex"]: f["featureName"] for f in after["findings"]}
        assert (code, names) == (1, {1001: "ospf-routing"}), after

        # The pending-row limits of platform.conf: the create beyond the
        # limit is refused; once the waiting rows have aged, there is room again.
        time.sleep(PENDING_AGE_S + 1)  # the rows of the checks above age out
        base = 1_000_000 + secrets.randbelow(1_000_000)
        assert box.create_and_wait(*range(base, base + PENDING_ROWS)) == "noError"
        assert box.create_and_wait(base + PENDING_ROWS) == "resourceUnavailable"
        history = run("/usr/bin/vorlan-history", "--last", "20").stdout
        assert f"holds its limit of {PENDING_ROWS} pending rows" in history, history
        time.sleep(PENDING_AGE_S + 1)
        assert box.create_and_wait(base + PENDING_ROWS) == "noError"  # left to age out

        # A check kept across the restart below.
        code, kept = box.check_json("check", "flash:images/incompatible.img", "--keep")
        assert (code, findings(kept)) == (1, [(1001, 2)])  # the catalog loaded on SIGHUP above
        database = STATE / "operations.db"
        assert database.stat().st_uid == pwd.getpwnam(SERVICE_USER).pw_uid
        assert database.stat().st_mode & 0o077 == 0, "the unit's umask keeps the database to the service"

        # The installed settings hold no key that no part of the system knows,
        # and every value is taken without a message.
        for text in (daemon_log.text(), agent_log.text()):
            assert "unknown key" not in text and "platform settings:" not in text, text

        stop_process(agent)
        agent = None
        os.kill(daemon_pid, signal.SIGTERM)
        assert daemon.wait(WAIT) == 0, daemon_log.text()  # strace exits as its tracee did
        assert notify.wait_for("STOPPING=1")
        assert not SOCKET.exists(), "a clean stop removes the socket"
        assert daemon_log.wait_for(lambda l: l.endswith("imagecheckd: stopped"))

        # Under the unit's sandbox no system call of this run would have been refused.
        used = used_syscalls(trace)
        assert {"chown", "signalfd4", "sendmsg"} & used, "the trace holds the service's calls"
        assert used - {"execve"} - allowed_syscalls(unit_settings(UNIT)) == set()

        # The database under the installed layout: after a restart the kept
        # check reads back whole, and the restarted service's calls pass the filter too.
        CATALOG.write_text(json.dumps(ONLY_OSPF_CATALOG))  # the broken one above would stop the start
        notify = Notifications()
        daemon, daemon_log, daemon_pid, trace = start_service(notify, work, "imagecheckd-restarted")
        assert notify.wait_for("READY=1"), "no READY=1 from the restarted imagecheckd:\n" + daemon_log.text()
        assert daemon_log.wait_for(lambda l: f"database {database}: " in l and "read back" in l), daemon_log.text()
        read_back = next(l for l in daemon_log.text().splitlines() if "read back" in l)
        assert re.search(r": [1-9]\d* operation\(s\) read back", read_back), read_back
        assert f"max_findings_bytes ({FINDINGS_BYTES})" in read_back, read_back
        agent, agent_log = start_snmpd(work / "again", box.port, box.user, box.auth, box.priv)
        deadline = time.monotonic() + WAIT
        while True:
            done = box.imagecheck("show", str(kept["index"]), "--json")
            if done.returncode != 3 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert done.returncode == 1, done.stderr + "\n" + agent_log.text() + "\n" + daemon_log.text()
        shown = json.loads(done.stdout)
        assert (shown["status"], findings(shown)) == ("incompatible", findings(kept))
        assert box.imagecheck("delete", str(kept["index"])).returncode == 0
        stop_process(agent)
        agent = None
        os.kill(daemon_pid, signal.SIGTERM)
        assert daemon.wait(WAIT) == 0, daemon_log.text()
        assert used_syscalls(trace) - {"execve"} - allowed_syscalls(unit_settings(UNIT)) == set()
    finally:
        stop_process(agent)
        # imagecheckd first: stopping strace alone would leave it running.
        # (imagecheckd may be gone already while strace still runs: the
        # failure that brought us here is what the test reports, not that.)
        if daemon.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(daemon_pid, signal.SIGTERM)
            try:
                daemon.wait(WAIT)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(daemon_pid, signal.SIGKILL)
        stop_process(daemon)
        shutil.rmtree(work, ignore_errors=True)
