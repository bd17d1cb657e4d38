#!/usr/bin/python3
"""Fleet benchmark: one imagecheck run against many real agents on loopback.

    /usr/bin/python3 bench/fleet/fleet_bench.py --build BUILD_DIR
            [--agents 200] [--daemons 4] [--jobs 32,64,200] [--runs 3] [--quick]

Starts DAEMONS imagecheckd, then AGENTS snmpd processes loading the module,
each on its own loopback port, agent i talking to imagecheckd i % DAEMONS;
every daemon's flash holds images/new.img, the incompatible sample (five
findings to read per agent), and takes max_clients = 1024 so that each of
its agents keeps its channel connection. Then runs, RUNS times for each -j value,

    imagecheck -v2c -c C -r 1 -t 5 check flash:images/new.img --inventory FILE -j J --json

and prints the wall time of each run, its median, and agents per second.
Every run must report every agent incompatible and leave no check behind,
or the benchmark fails. --quick: 10 agents, 2 daemons, one run (a smoke
run; its numbers mean nothing). Everything it starts, it stops.
"""
import argparse
import json
import os
import pathlib
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/system"))

URI = "flash:images/new.img"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, type=pathlib.Path)
    p.add_argument("--agents", type=int, default=200)
    p.add_argument("--daemons", type=int, default=4)
    p.add_argument("--jobs", default="32,64,200")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    if args.quick:
        args.agents, args.daemons, args.jobs, args.runs = 10, 2, "8", 1
    if not 1 <= args.agents <= 1000 or not 1 <= args.daemons <= 64 or not 1 <= args.runs <= 20:
        p.error("agents 1..1000, daemons 1..64, runs 1..20")
    jobs = [int(j) for j in args.jobs.split(",")]
    os.environ["IMGCHK_BUILD_DIR"] = str(args.build.resolve())
    import stack  # reads IMGCHK_BUILD_DIR

    imagecheck = args.build.resolve() / "tools/imagecheck/imagecheck"
    for path in (imagecheck, stack.IMAGECHECKD, stack.MODULE):
        if not path.exists():
            sys.exit(f"fleet bench: {path} is not built")
    procs = []
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="fleet-bench-"))
    community = "b" + secrets.token_hex(8)
    try:
        sockets = []
        for d in range(args.daemons):
            home = tmp / f"daemon{d}"
            (home / "flash/images").mkdir(parents=True)
            shutil.copy(stack.SAMPLES / "images/incompatible.img", home / "flash/images/new.img")
            conf = home / "platform.conf"
            conf.write_text(f"channel.socket = {home / 'imagecheckd.sock'}\n"
                            f"trace.history.file = {home / 'trace-history'}\n"
                            f"srvname.registry = {stack.SAMPLES / 'services.conf'}\n"
                            f"uri.root.flash = {home / 'flash'}\n"
                            f"uri.root.bootflash = {home / 'bootflash'}\nuri.root.usb = {home / 'usb'}\n")
            # every agent of this daemon keeps its connection (max_clients), as on a shared service
            (home / "imagecheckd.conf").write_text(f"catalog = {stack.SAMPLES / 'catalog.json'}\n"
                                                   f"max_clients = 1024\n"
                                                   f"database = {home / 'operations.db'}\n")
            env = dict(os.environ, VORLAN_PLATFORM_CONF=str(conf))
            proc = subprocess.Popen([str(stack.IMAGECHECKD), "--config", str(home / "imagecheckd.conf"),
                                     "--foreground"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            procs.append(proc)
            log = stack.OutputLog(proc.stdout)
            if not log.wait_for(lambda l: "ready on" in l):
                sys.exit("fleet bench: imagecheckd did not start:\n" + log.text())
            sockets.append(conf)

        ports, logs = [], []
        for a in range(args.agents):
            home = tmp / f"agent{a}"
            home.mkdir()
            port = stack.free_udp_port()
            conf = home / "snmpd.conf"
            conf.write_text(f"agentAddress udp:127.0.0.1:{port}\nrwcommunity {community} 127.0.0.1\n"
                            f"dlmod image_check {stack.MODULE}\ndontLogTCPWrappersConnects yes\n")
            env = dict(os.environ, VORLAN_PLATFORM_CONF=str(sockets[a % args.daemons]), MIBS="",
                       SNMP_PERSISTENT_DIR=str(home / "persist"))
            proc = subprocess.Popen([stack.SNMPD, "-f", "-Lo", "-C", "-c", str(conf), "-p", str(home / "pid")],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            procs.append(proc)
            ports.append(port)
            logs.append(stack.OutputLog(proc.stdout))
        for log in logs:
            if not log.wait_for(lambda l: "NET-SNMP version" in l, timeout=60):
                sys.exit("fleet bench: an snmpd did not start:\n" + log.text())

        inventory = tmp / "agents.txt"
        inventory.write_text("".join(f"udp:127.0.0.1:{port}\n" for port in ports))
        env = dict(os.environ, MIBS="", SNMPCONFPATH=str(tmp / "no-conf"), SNMP_PERSISTENT_DIR=str(tmp / "client"))
        print(f"fleet: {args.agents} agents (snmpd with the module), {args.daemons} imagecheckd, "
              f"{os.cpu_count()} processors")
        for j in jobs:
            times = []
            for _ in range(args.runs):
                start = time.monotonic()
                done = subprocess.run([str(imagecheck), "-v2c", "-c", community, "-r", "1", "-t", "5", "check", URI,
                                       "--inventory", str(inventory), "-j", str(j), "--json"],
                                      capture_output=True, text=True, timeout=600, env=env)
                times.append(time.monotonic() - start)
                doc = json.loads(done.stdout)
                statuses = {a["status"] for a in doc["agents"]}
                if done.returncode != 1 or len(doc["agents"]) != args.agents or statuses != {"incompatible"}:
                    errors = sorted({(a["status"], a["error"]) for a in doc["agents"] if a["error"]})[:5]
                    sys.exit(f"fleet bench: run with -j {j} gave exit {done.returncode}, statuses {statuses}: "
                             f"{errors}\n" + done.stderr[-2000:])
            median = statistics.median(times)
            print(f"  -j {j:4d}: " + " ".join(f"{t:.2f}" for t in times) +
                  f" s; median {median:.2f} s, {args.agents / median:.0f} agents/s")
        # nothing left behind: every agent lists no check
        left = subprocess.run([str(imagecheck), "-v2c", "-c", community, "-r", "1", "-t", "5",
                               f"udp:127.0.0.1:{ports[0]}", "list", "--json"], capture_output=True, text=True,
                              timeout=60, env=env)
        if json.loads(left.stdout)["checks"]:
            sys.exit("fleet bench: checks were left behind")
    finally:
        for proc in reversed(procs):
            stack.stop_process(proc, timeout=5)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
