#!/usr/bin/python3
"""Runs the benchmarks of the image-check system and prints each ratio with
its goal. scripts/bench.sh builds what is needed and calls this; BENCHMARKS.md
explains each benchmark and holds the numbers of a run.

    /usr/bin/python3 bench/bench.py --build BUILD_DIR [--quick] [--json FILE]
                                    [--only channel,walk,throughput,reads,check]
                                    [--cpus LIST] [--one-cpu N]

1. channel: imagecheck_channel_bench, one cmi_req_resp round trip through
   imagecheckd against a raw SEQPACKET ping-pong between two processes.
2. walk: snmpbulkwalk of N findings (4 N values) through snmpd and the
   module, against the same walk of the bench-only in-memory table
   (libimgchk_walk_floor.so) loaded in the same snmpd, and of that table
   with one bare round trip per value; the walks alternate, and each run
   measures its own floor round trip at the size a results read moves.
   Once per channel transport: one snmpd per transport.
3. throughput: K managers (1, 4, 16) doing GETs of one results object at
   once (imagecheck_get_load), against the module and against the in-memory
   table of the same snmpd, alternating, with the processor time snmpd and
   imagecheckd spend per GET; at 4 managers also with snmpd and imagecheckd
   on one processor.
4. reads: instructions per read of the module's read handlers (callgrind).
5. check: bench/check's Google Benchmark at 10,000 and 100,000 capabilities,
   the check over reading and parsing its manifest at 1,000 and 10,000,
   the bytes of heap imagecheckd's store holds per finding, and each read of
   the store at 10, 1,000 and 100,000 operations.

The first four share one imagecheckd and its snmpd (and two more snmpd: the
other transport, and the shared region with spinning off, channel.spin_us =
0, the figure every spinning one is set against), started on a temporary socket and loopback ports
(tests/system/stack.py), holding operation 1: the check of an image that
lacks every feature of a generated catalog of N capabilities, so that it has
exactly N findings. --quick shrinks every count for a smoke run; its numbers
mean nothing. Each figure is the median of interleaved runs, printed with its
range; the run ends with one line per goal, met or missed, and for a missed
one the floor that explains it.

--cpus runs everything on those processors (e.g. 10-13); --one-cpu names the
processor of the one-processor placement (default: the idlest of the set).

The channel and the walk are measured twice. "free": the scheduler places
every process, as on the device. "one-cpu": the processes of a round trip
(the client, the service or the floor's echoing child, snmpd) share one
processor, the idlest at the time, so that no round trip pays for waking
another processor; on a shared or virtual machine that cost is large and
varies from one run to the next, and without it the ratio is steady enough
to compare changes. The walk's manager (snmpbulkwalk) is no part of a
round trip: it runs on the set's other processors.

Exit status: 0 when every benchmark ran and every self-check held (goals
missed are reported, not failed), 1 otherwise, 2 for a bad command line.
"""
import argparse
import json
import os
import pathlib
import platform as host
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of this run is left in the source tree
HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests/system"))
sys.path.insert(0, str(HERE / "reads"))

WALK_GOAL = 0.5                 # extra per value [free, shm], in floor round trips
WALK_ONE_CPU_GOAL = 1.0         # extra per value [one-cpu, shm] over the same with spinning off
THROUGHPUT_GOAL = 0.75          # the module's GETs per second over the in-memory table's, at 4 managers [free, shm]
THROUGHPUT_ONE_CPU_GOAL = 1.0   # the module's GETs per second [one-cpu, shm] over the same with spinning off
THROUGHPUT_GOAL_MANAGERS = 4
CPU_PER_GET_GOAL = 1.25         # CPU time per GET (snmpd and imagecheckd) [free, shm] over spinning off
CHANNEL_GOALS = {"one-cpu": 0.7, "free": 0.3}   # channel round trip over the floor
TRACE_STATEMENT_GOAL = 250      # instructions per trace statement recorded
OP_GET_TRACE_STATEMENTS = 6     # trace statements of one operation-table GET
STORE_GROWTH_GOAL = 5.0         # read at 100,000 over at 10 operations: a tree's depth, log 100,000 / log 10
# What one request moves each way: the frame header and the record.
FRAME_HEADER = 64               # platform/channel/cmi_frame.h
OP_RECORD, RESULTS_RECORD = 272, 1296
RESULTS_READ_BYTES = FRAME_HEADER + RESULTS_RECORD
TRANSPORTS = ("shm", "socket")  # channel.transport of the module's snmpd; the first is the default
# The snmpd processes on the one imagecheckd, by their channel: each
# transport, and the shared region once more with channel.spin_us = 0 (the
# snmpd never marks itself awake, so neither side spins for its calls).
NOSPIN = "shm-nospin"
CHANNELS = {"shm": ("shm", None), NOSPIN: ("shm", 0), "socket": ("socket", None)}
HELD_GOAL = 100                 # bytes of heap per finding imagecheckd holds
PARSE_FLOOR_GOAL = 1.5          # a check over reading and parsing its manifest (the same JSON library)
PARSE_FLOOR_CAPS = (1000, 10000)
OPERATION = 1
CAPS_PER_FEATURE = 100          # as libimgchk_walk_floor.so builds its rows
FIRST_FEATURE_INDEX = 20001     # ditto; not in the service-name registry
IMAGE_MAGIC = 0x56494D47        # "VIMG", imagecheckd/check/README.md
STATUS_IN_PROGRESS, STATUS_INCOMPATIBLE = 1, 3
PLACEMENTS = ("free", "one-cpu")
BENCHMARKS = ("channel", "walk", "throughput", "reads", "check")

FULL = dict(findings=10000, channel_rounds=2000, channel_blocks=41, channel_warmup=2000, walk_runs=7,
            walk_repetitions=50, walk_floor_rounds=3000, managers=(1, 4, 16), throughput_runs=5,
            throughput_requests=20000, throughput_warmup=200, reads=2000, reads_warmup=50,
            check_args=["--benchmark_repetitions=5"], floor_args=["--benchmark_repetitions=15"])
QUICK = dict(findings=400, channel_rounds=200, channel_blocks=3, channel_warmup=50, walk_runs=1,
             walk_repetitions=50, walk_floor_rounds=100, managers=(1, 4, 16), throughput_runs=1,
             throughput_requests=320, throughput_warmup=5, reads=50, reads_warmup=5,
             check_args=["--benchmark_min_time=0.01"], floor_args=["--benchmark_min_time=0.01",
                                                                "--benchmark_repetitions=2"])


class BenchError(Exception):
    """A benchmark could not run, or a self-check failed."""


def log(text):
    print(text, flush=True)


def verdict(ratio, goal):
    return "met" if ratio <= goal else "missed"


def spread(samples):
    """(median, min, max) of a figure's runs."""
    return statistics.median(samples), min(samples), max(samples)


def with_spread(samples, digits=2):
    median, low, high = spread(samples)
    if len(samples) == 1:
        return f"{median:.{digits}f} (1 run)"
    return f"{median:.{digits}f} ({low:.{digits}f} to {high:.{digits}f}, {len(samples)} runs)"


def parse_cpus(text):
    """A processor list as taskset takes it: 10-13 or 1,3,5-7."""
    cpus = set()
    for part in text.split(","):
        match = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if not match or int(match.group(2) or match.group(1)) < int(match.group(1)):
            raise argparse.ArgumentTypeError(f"not a processor list: {text}")
        cpus.update(range(int(match.group(1)), int(match.group(2) or match.group(1)) + 1))
    return cpus


def machine():
    model = "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": host.release(), "load": os.getloadavg()[0],
            "cpus": sorted(os.sched_getaffinity(0))}


# ---- placement of processes

def cpu_idle_times():
    idle = {}
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        fields = line.split()
        if fields and re.fullmatch(r"cpu\d+", fields[0]):
            idle[int(fields[0][3:])] = int(fields[4]) + int(fields[5])  # idle + iowait
    return idle


def idlest_cpu(chosen=None):
    """The processor of this process's set that was idle the longest over a
    short look, or `chosen` when one was given."""
    if chosen is not None:
        return chosen
    allowed = os.sched_getaffinity(0)
    before = cpu_idle_times()
    time.sleep(0.3)
    after = cpu_idle_times()
    return max(sorted(allowed), key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


def process_family(pid):
    """The process and its children (snmpd's echo child), as pids."""
    family = [pid]
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*/children"):
        family += [int(child) for child in task.read_text().split()]
    return family


def set_affinity(pids, cpus):
    """Moves every thread of each process to `cpus`."""
    for pid in pids:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            try:
                os.sched_setaffinity(int(task.name), cpus)
            except (ProcessLookupError, PermissionError) as error:
                raise BenchError(f"cannot move thread {task.name} of process {pid}: {error}") from error


class Placed:
    """Within the block, the processes of the stack share one processor when
    `cpu` is not None; afterwards they may run anywhere again."""

    def __init__(self, stack, cpu, agents=()):
        self.pids = process_family(stack.daemon.pid) + process_family(stack.agent.pid)
        for agent in agents:
            if agent is not stack:
                self.pids += process_family(agent.agent.pid)
        self.cpu = cpu

    def __enter__(self):
        if self.cpu is not None:
            set_affinity(self.pids, {self.cpu})
        return self

    def __exit__(self, *exc):
        if self.cpu is not None:
            set_affinity(self.pids, os.sched_getaffinity(0))


# ---- the data: a catalog of N capabilities and an image that lacks them all

def catalog_document(capabilities):
    features = []
    for f in range((capabilities + CAPS_PER_FEATURE - 1) // CAPS_PER_FEATURE):
        count = min(CAPS_PER_FEATURE, capabilities - f * CAPS_PER_FEATURE)
        features.append({
            "featureIndex": FIRST_FEATURE_INDEX + f,
            "name": f"feature-{f}",
            "capabilities": [{"capIndex": c, "name": f"cap-{c}", "requirement": "strict" if c % 2 else "loose"}
                             for c in range(1, count + 1)],
        })
    return {"catalogFormat": 1, "features": features}


def empty_image():
    manifest = json.dumps({"image": {"name": "bench", "version": "1"}, "features": []}).encode()
    return struct.pack(">III", IMAGE_MAGIC, 1, len(manifest)) + manifest + b"payload, never read\n"


def memory_folder():
    """Where the event-history rings go: a device keeps its ring in /run, a
    memory file system, and so does a benchmark wherever there is one
    (/dev/shm); on a disk's file system every trace record's write costs the
    file system's bookkeeping, which the device never pays."""
    shm = pathlib.Path("/dev/shm")
    return tempfile.TemporaryDirectory(prefix="imgchk-bench-ring-", dir=shm if shm.is_dir() else None)


def with_history(conf_text, ring):
    """The platform settings with the event history at `ring`."""
    lines = [line for line in conf_text.splitlines() if not line.startswith("trace.history.file")]
    return "\n".join(lines + [f"trace.history.file = {ring}"]) + "\n"


def start_stack(tmp, build, findings, rings):
    import cmi_frame
    import stack as stack_module
    import wire

    catalog = tmp / "bench-catalog.json"
    catalog.write_text(json.dumps(catalog_document(findings)))
    stack = stack_module.Stack(tmp, platform_extra=f"bench.walk.rows = {findings}\n"
                                                   f"bench.walk.index = {OPERATION}\n"
                                                   f"channel.transport = {TRANSPORTS[0]}\n")
    stack.platform_conf.write_text(with_history(stack.platform_conf.read_text(), rings / "trace-history"))
    stack.history = rings / "trace-history"
    # imagecheckd reads images only beneath its storage roots.
    image = stack.flash / "bench-lacks-all.img"
    image.write_bytes(empty_image())
    stack.daemon_conf.write_text(f"catalog = {catalog}\nmax_findings = {max(findings, 1)}\n")
    stack.start_daemon()

    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD, wire.op_record(OPERATION, str(image)))
    if result != 0:
        raise BenchError(f"ADD of operation {OPERATION} refused: 0x{result:x}")
    deadline = time.monotonic() + 60
    status = STATUS_IN_PROGRESS
    while status == STATUS_IN_PROGRESS and time.monotonic() < deadline:
        result, reply = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_GET, wire.op_record(OPERATION))
        status = wire.parse_op(reply)["status"] if result == 0 else None
        time.sleep(0.05)
    if status != STATUS_INCOMPATIBLE:
        raise BenchError(f"the check of operation {OPERATION} ended with status {status}, not incompatible (3)\n" + stack.daemon_log.text())

    stack.start_agent(extra_conf=agent_conf(build))
    if not stack.agent_log.wait_for(lambda l: "imgchk_walk_floor:" in l and "echo table served" in l, timeout=15):
        raise BenchError("snmpd did not load the floor module with its echo table:\n" + stack.agent_log.text())
    check_quiet_agent(stack)
    return stack


def agent_conf(build):
    """snmpd.conf lines of every benchmark's snmpd: the floor module, and no
    log line per request."""
    return f"dlmod imgchk_walk_floor {build / 'bench/walk/libimgchk_walk_floor.so'}\ndontLogTCPWrappersConnects yes\n"


def check_quiet_agent(agent):
    """A request must not make snmpd log a line: it would cost every timed
    request a write."""
    agent.snmp("snmpget", walk_tables()["floor"] + f".1.1.2.1.5.{OPERATION}.{FIRST_FEATURE_INDEX}.1", check=True)
    agent.snmp("snmpget", walk_tables()["floor"] + f".1.1.2.1.5.{OPERATION}.{FIRST_FEATURE_INDEX}.2", check=True)
    if agent.agent_log.wait_for(lambda l: "Connection from" in l, timeout=0.5):
        raise BenchError("snmpd logs a line per request despite dontLogTCPWrappersConnects:\n" + agent.agent_log.text())


def start_transport_agents(tmp, build, stack, rings):
    """{channel: Stack}: the stack's own snmpd for the default transport and
    one more snmpd, on the same imagecheckd, for each other channel of
    CHANNELS. Each loads the module and the in-memory table (without the
    echo table)."""
    import stack as stack_module
    agents = {TRANSPORTS[0]: stack}
    for transport, (kind, spin_us) in list(CHANNELS.items())[1:]:
        home = tmp / f"agent-{transport}"
        home.mkdir()
        agent = stack_module.Stack(home)
        conf = [line for line in stack.platform_conf.read_text().splitlines()
                if not line.startswith(("channel.transport", "channel.spin_us", "bench.walk.echo"))]
        conf += [f"channel.transport = {kind}", "bench.walk.echo = 0"]
        if spin_us is not None:
            conf.append(f"channel.spin_us = {spin_us}")
        agent.platform_conf.write_text(with_history("\n".join(conf), rings / f"trace-history-{transport}"))
        agents[transport] = agent
        agent.start_agent(extra_conf=agent_conf(build))
        if not agent.agent_log.wait_for(lambda l: "imgchk_walk_floor:" in l, timeout=15):
            raise BenchError(f"the {transport} snmpd did not load the floor module:\n" + agent.agent_log.text())
        check_quiet_agent(agent)
    return agents


# ---- the floor round trip at a given size

def floor_round_trip(build, size, rounds, blocks, cpu=None):
    """µs per raw SEQPACKET round trip of `size` bytes each way (median of
    the blocks) and the blocks' range."""
    cmd = [str(build / "bench/floor/imagecheck_seqpacket_floor"), "--size", str(size), "--rounds", str(rounds),
           "--blocks", str(blocks), "--warmup", str(min(rounds, 200))]
    if cpu is not None:
        cmd += ["--cpu", str(cpu)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    line = next(l for l in done.stdout.splitlines() if l.startswith("result "))
    values = dict(field.split("=", 1) for field in line.split()[1:])
    return float(values["floor_ns"]) / 1000


# ---- 1. channel

def channel_bench(build, stack, rounds, blocks, warmup, cpu=None, quiet=False):
    cmd = [str(build / "bench/channel/imagecheck_channel_bench"), "--index", str(OPERATION),
           "--rounds", str(rounds), "--blocks", str(blocks), "--warmup", str(warmup)]
    if cpu is not None:
        cmd += ["--client-cpu", str(cpu), "--server-cpu", str(cpu)]
    done = subprocess.run(cmd, env=stack.env, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    if not quiet:
        log(done.stdout.rstrip())
    line = next(l for l in done.stdout.splitlines() if l.startswith("result "))
    values = dict(field.split("=", 1) for field in line.split()[1:])
    return {"floor_us": float(values["floor_ns"]) / 1000, "floor_poll_us": float(values["floor_poll_ns"]) / 1000,
            "channel_us": float(values["channel_ns"]) / 1000, "ratio": float(values["ratio"]),
            "ratio_of_medians": float(values["ratio_of_medians"]), "ratio_poll": float(values["ratio_poll"]),
            "rounds": int(values["rounds"]), "blocks": int(values["blocks"]), "command": " ".join(cmd),
            # channel_us and ratio are of the default transport (shm); the socket transport and the
            # futex ping-pong floor beside them
            "channel_socket_us": float(values["channel_socket_ns"]) / 1000,
            "ratio_socket": float(values["ratio_socket"]), "futex_us": float(values["futex_ns"]) / 1000,
            "ratio_futex": float(values["ratio_futex"]), "ratio_min": float(values["ratio_min"]),
            "ratio_max": float(values["ratio_max"])}


def run_channel(build, stack, sizes, placement, cpu):
    with Placed(stack, cpu):
        return channel_bench(build, stack, sizes["channel_rounds"], sizes["channel_blocks"], sizes["channel_warmup"],
                             cpu=cpu)


# ---- 2. walk

def elsewhere(cpu):
    """The processors a manager runs on while the stack is placed on `cpu`:
    every other one of this run's set (all of them when it has no other), so
    that the manager does not share the placed processor."""
    allowed = os.sched_getaffinity(0)
    return allowed - {cpu} if cpu is not None and len(allowed) > 1 else allowed


def walk_once(stack, column_oid, repetitions, cpu=None):
    cmd = ["snmpbulkwalk", "-v2c", "-c", stack.community, "-On", f"-Cr{repetitions}", "-r", "0", "-t", "10",
           f"udp:127.0.0.1:{stack.port}", column_oid]
    start = time.perf_counter()
    cpus = elsewhere(cpu)
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=dict(os.environ, MIBS=""),
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed: {done.stderr}")
    return elapsed, done.stdout.splitlines()


def walk_tables():
    import stack as stack_module
    enterprise = stack_module.REG_OID.rsplit(".", 1)[0]
    return {"module": stack_module.REG_OID, "floor": enterprise + ".99991", "echo": enterprise + ".99992"}


def walk_targets(agents):
    """(name, agent, registration OID) of every table a walk run reads: the
    module and the in-memory table in each transport's snmpd, and the echo
    table (in the default one)."""
    tables = walk_tables()
    targets = []
    for transport, agent in agents.items():
        targets += [(f"module-{transport}", agent, tables["module"]), (f"floor-{transport}", agent, tables["floor"])]
    targets.append(("echo", agents[TRANSPORTS[0]], tables["echo"]))
    return targets


def check_walk_values(agents, sizes):
    """One walk of each table (unmeasured): all must serve the same values,
    the module's as many as the findings make."""
    values = 4 * sizes["findings"]
    first = {}
    for name, agent, reg in walk_targets(agents):
        _, lines = walk_once(agent, reg + ".1.1.2.1", sizes["walk_repetitions"])
        if len(lines) != values:
            raise BenchError(f"the {name} walk answered {len(lines)} values, not {values}")
        first[name] = [line.replace("." + reg + ".", ".R.", 1) for line in lines]
    reference = f"module-{TRANSPORTS[0]}"
    for name in first:
        mismatch = next((i for i, (m, f) in enumerate(zip(first[reference], first[name])) if m != f), None)
        if mismatch is not None:
            raise BenchError(f"the {name} table serves other values than the module, first at value {mismatch}:\n"
                             f"  module: {first[reference][mismatch]}\n  {name}: {first[name][mismatch]}")


def run_walk(build, agents, sizes, placement, cpu):
    """Runs of every walk (the order rotating), each run followed by its own
    floor round trip at the size of a results read, so that every run's ratio
    is taken under one load; each figure is the median of the runs' ratios,
    with their range."""
    targets = walk_targets(agents)
    values = 4 * sizes["findings"]
    times = {name: [] for name, _, _ in targets}
    floor_rtts, bare = [], []
    ratios = {transport: [] for transport in agents}
    bare_ratios = {transport: [] for transport in agents}
    to_nospin = {transport: [] for transport in agents}
    stack = agents[TRANSPORTS[0]]
    with Placed(stack, cpu, agents.values()):
        for run in range(sizes["walk_runs"]):
            elapsed = {}
            shift = run % len(targets)
            for name, agent, reg in targets[shift:] + targets[:shift]:
                elapsed[name], lines = walk_once(agent, reg + ".1.1.2.1", sizes["walk_repetitions"], cpu)
                if len(lines) != values:
                    raise BenchError(f"the {name} walk answered {len(lines)} values, not {values}")
                times[name].append(elapsed[name])
            rtt = floor_round_trip(build, RESULTS_READ_BYTES, sizes["walk_floor_rounds"], 3, cpu=cpu)
            floor_rtts.append(rtt)
            bare_us = (elapsed["echo"] - elapsed[f"floor-{TRANSPORTS[0]}"]) / values * 1e6
            bare.append(bare_us / rtt)
            for transport in agents:
                extra = (elapsed[f"module-{transport}"] - elapsed[f"floor-{transport}"]) / values * 1e6
                ratios[transport].append(extra / rtt)
                bare_ratios[transport].append(extra / bare_us if bare_us > 0 else float("inf"))
            if NOSPIN in agents:
                nospin = elapsed[f"module-{NOSPIN}"] - elapsed[f"floor-{NOSPIN}"]
                for transport in agents:
                    extra = elapsed[f"module-{transport}"] - elapsed[f"floor-{transport}"]
                    to_nospin[transport].append(extra / nospin if nospin > 0 else float("inf"))
    per_value = {name: statistics.median(t) / values * 1e6 for name, t in times.items()}
    result = {"placement": placement, "cpu": cpu, "values": values, "repetitions": sizes["walk_repetitions"],
              "runs": sizes["walk_runs"], "runs_s": times, "us_per_value": per_value,
              "floor_bytes": RESULTS_READ_BYTES, "floor_rtt_us": statistics.median(floor_rtts),
              "floor_rtts_us": floor_rtts, "bare_in_agent_ratios": bare,
              "bare_in_agent_ratio": statistics.median(bare), "transports": {}}
    log(f"[{placement}] us per value (medians of {sizes['walk_runs']} runs of {values} values): " +
        ", ".join(f"{name} {us:.2f}" for name, us in per_value.items()) +
        f"; floor round trip of {RESULTS_READ_BYTES} bytes {with_spread(floor_rtts)} us")
    log(f"[{placement}] a bare round trip from inside snmpd (echo table) costs {with_spread(bare)} floor round trips")
    for transport in agents:
        t = {"extra_us_per_value": per_value[f"module-{transport}"] - per_value[f"floor-{transport}"],
             "ratios": ratios[transport], "ratio": statistics.median(ratios[transport]),
             "ratio_to_bare": statistics.median(bare_ratios[transport])}
        if to_nospin[transport]:
            t["to_nospin"] = to_nospin[transport]
            t["ratio_to_nospin"] = statistics.median(to_nospin[transport])
        result["transports"][transport] = t
        log(f"[{placement}] {transport:6}: extra per value {t['extra_us_per_value']:.2f} us = "
            f"{with_spread(ratios[transport])} floor round trips (goal at most {WALK_GOAL}: "
            f"{verdict(t['ratio'], WALK_GOAL)}); {t['ratio_to_bare']:.2f} of a bare round trip from inside snmpd"
            + (f"; {with_spread(t['to_nospin'])} of the extra with spinning off" if "to_nospin" in t else ""))
    return result


# ---- 3. throughput

def results_object(reg):
    """The description of the first finding: one exact read of the results
    table, the same value in the module and the in-memory table."""
    return f"{reg}.1.1.2.1.6.{OPERATION}.{FIRST_FEATURE_INDEX}.1"


def get_load(build, agent, oid, managers, requests, warmup, cpus=None):
    cmd = [str(build / "bench/throughput/imagecheck_get_load"), "--port", str(agent.port), "--community",
           agent.community, "--oid", oid, "--managers", str(managers), "--requests", str(requests),
           "--warmup", str(warmup)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=900,
                          preexec_fn=None if cpus is None else lambda: os.sched_setaffinity(0, cpus))
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    line = next(l for l in done.stdout.splitlines() if l.startswith("result "))
    values = dict(field.split("=", 1) for field in line.split()[1:])
    return float(values["rps"]), float(values["mean_latency_ns"]) / 1000, int(values.get("requests", requests * managers))


def cpu_ns(pids):
    """Processor time so far of every thread of the processes, ns
    (/proc/PID/task/TID/schedstat: time on a processor)."""
    total = 0
    for pid in pids:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                pass  # a thread that ended meanwhile
    return total


def measured_load(build, agents, transport, table, managers, per_manager, warmup, cpu=None):
    """One load: (GETs/s, a manager's mean wait in µs, µs of snmpd's and
    imagecheckd's processor time per GET, µs of snmpd's alone)."""
    agent, daemon = agents[transport], agents[TRANSPORTS[0]].daemon
    before = cpu_ns([agent.agent.pid]), cpu_ns([daemon.pid])
    rps, latency, gets = get_load(build, agent, results_object(walk_tables()[table]), managers, per_manager, warmup,
                                  cpus=elsewhere(cpu) if cpu is not None else None)
    snmpd, daemon_used = cpu_ns([agent.agent.pid]) - before[0], cpu_ns([daemon.pid]) - before[1]
    per_get = 1000 * max(1, gets + warmup * managers)
    return rps, latency, (snmpd + daemon_used) / per_get, snmpd / per_get


def run_throughput(build, agents, sizes, one_cpu):
    """For each number of managers: runs that alternate the module's table
    and the in-memory table of each channel's snmpd, and a floor round trip
    per run; each run's ratio pairs neighbouring loads. Each load also
    counts the processor time snmpd and imagecheckd spend per GET. At
    THROUGHPUT_GOAL_MANAGERS, once more with snmpd and imagecheckd on one
    processor (the managers on the others): the module's loads of each
    channel, against the same with spinning off."""
    tables = walk_tables()
    for agent in agents.values():
        for reg in (tables["module"], tables["floor"]):
            done = agent.snmp("snmpget", results_object(reg), check=True)
            if "No Such" in done.stdout:
                raise BenchError(f"{results_object(reg)} has no value: {done.stdout}")
    result = {}
    runs = [(managers, "free", None) for managers in sizes["managers"]]
    if one_cpu is not None:
        runs.append((THROUGHPUT_GOAL_MANAGERS, "one-cpu", one_cpu))
    for managers, placement, cpu in runs:
        per_manager = max(1, sizes["throughput_requests"] // managers)
        tables_run = ("module", "floor") if cpu is None else ("module",)
        loads = [(transport, table) for transport in agents for table in tables_run]
        rps = {load: [] for load in loads}
        latency = {load: [] for load in loads}
        cpu_us = {load: [] for load in loads}
        snmpd_us = {load: [] for load in loads}
        ratios = {transport: [] for transport in agents}
        to_nospin = {transport: [] for transport in agents}
        cpu_to_nospin = {transport: [] for transport in agents}
        floor_rtts = []
        with Placed(agents[TRANSPORTS[0]], cpu, agents.values()):
            for run in range(sizes["throughput_runs"]):
                order = loads if run % 2 == 0 else loads[::-1]
                for transport, table in order:
                    r, l, c, a = measured_load(build, agents, transport, table, managers, per_manager,
                                               sizes["throughput_warmup"], cpu)
                    snmpd_us[(transport, table)].append(a)
                    rps[(transport, table)].append(r)
                    latency[(transport, table)].append(l)
                    cpu_us[(transport, table)].append(c)
                for transport in agents:
                    if cpu is None:
                        ratios[transport].append(rps[(transport, "module")][-1] / rps[(transport, "floor")][-1])
                    if NOSPIN in agents:
                        to_nospin[transport].append(rps[(transport, "module")][-1] / rps[(NOSPIN, "module")][-1])
                        cpu_to_nospin[transport].append(cpu_us[(transport, "module")][-1] /
                                                        cpu_us[(NOSPIN, "module")][-1])
                if cpu is None:
                    floor_rtts.append(floor_round_trip(build, RESULTS_READ_BYTES, sizes["walk_floor_rounds"], 3))
        k = {"managers": managers, "placement": placement, "cpu": cpu, "requests": per_manager * managers,
             "runs": sizes["throughput_runs"], "transports": {}}
        if floor_rtts:
            k.update(floor_rtt_us=statistics.median(floor_rtts), floor_rtts_us=floor_rtts)
        for transport in agents:
            module_rps = rps[(transport, "module")]
            t = {"module_rps": module_rps, "module_latency_us": statistics.median(latency[(transport, "module")]),
                 "module_cpu_us": cpu_us[(transport, "module")],
                 "module_cpu_us_median": statistics.median(cpu_us[(transport, "module")]),
                 "module_snmpd_cpu_us_median": statistics.median(snmpd_us[(transport, "module")])}
            if to_nospin[transport]:
                t.update(to_nospin=to_nospin[transport], cpu_to_nospin=cpu_to_nospin[transport],
                         ratio_to_nospin=statistics.median(to_nospin[transport]),
                         cpu_ratio_to_nospin=statistics.median(cpu_to_nospin[transport]))
            line = f"K={managers:2} [{placement}] {transport:10}: module {with_spread(module_rps, 0)} GETs/s"
            if cpu is None:
                memory_rps = rps[(transport, "floor")]
                memory_us = 1e6 / statistics.median(memory_rps)
                t.update(memory_rps=memory_rps, ratios=ratios[transport], ratio=statistics.median(ratios[transport]),
                         memory_latency_us=statistics.median(latency[(transport, "floor")]),
                         memory_cpu_us=cpu_us[(transport, "floor")],
                         memory_cpu_us_median=statistics.median(cpu_us[(transport, "floor")]),
                         # snmpd answers one request at a time: with one floor round
                         # trip added to each, the best a sleeping hand-off can reach.
                         one_round_trip_ceiling=memory_us / (memory_us + k["floor_rtt_us"]))
                line += (f", in-memory {with_spread(memory_rps, 0)} GETs/s; ratio {with_spread(ratios[transport])}"
                         + (f" (goal at least {THROUGHPUT_GOAL})"
                            if managers == THROUGHPUT_GOAL_MANAGERS and transport == TRANSPORTS[0] else "")
                         + f"; one floor round trip per GET would allow {t['one_round_trip_ceiling']:.2f}")
            line += (f"; CPU per GET (snmpd + imagecheckd) module {with_spread(t['module_cpu_us'], 1)} us "
                     f"(snmpd {t['module_snmpd_cpu_us_median']:.1f})"
                     + (f", in-memory {t['memory_cpu_us_median']:.1f} us" if cpu is None else ""))
            if "to_nospin" in t and transport != NOSPIN:
                line += (f"; against spinning off: GETs/s {with_spread(t['to_nospin'])}, "
                         f"CPU per GET {with_spread(t['cpu_to_nospin'])}")
            k["transports"][transport] = t
            log(line)
        result[str(managers) if cpu is None else f"{managers}-one-cpu"] = k
    return result


# ---- 4. reads (callgrind)

def run_reads(build, stack, sizes, tmp):
    import callgrind_reads
    phases = callgrind_reads.run(build / "bench/reads/imagecheck_read_driver",
                                 build / "infra/system_manager/lib/libmib/imagecheckmib/libimagecheckmib.so",
                                 tmp / "callgrind", stack.env, index=OPERATION, reads=sizes["reads"],
                                 warmup=sizes["reads_warmup"])
    log("Ir per read, by where the instructions run, and what the trace statements and the channel call cost "
        "with all below them:")
    log(f"{'phase':16} {'module':>7} {'platform':>9} {'libc':>7} {'other':>6} {'total':>7} {'trace':>7} {'channel':>8}")
    for name, s in phases.items():
        log(f"{name:16} {s['module']:7.0f} {s['platform']:9.0f} {s['libc']:7.0f} {s['other']:6.0f} {s['total']:7.0f} "
            f"{s['trace_inclusive']:7.0f} {s['channel_inclusive']:8.0f}")
    top = phases["op-get"]["platform_functions"][:4]
    log("platform's largest in op-get: " + ", ".join(f"{fn} {cost:.0f}" for fn, cost in top))
    for s in phases.values():
        s["module_functions"] = s["module_functions"][:8]
        s["platform_functions"] = s["platform_functions"][:8]
    return {"reads": sizes["reads"], "phases": phases}


# ---- 5. check

def run_check(build, sizes, tmp):
    binary = build / "bench/check/imagecheck_check_bench"
    if not binary.exists():
        raise BenchError(f"{binary} is not built (Google Benchmark, libbenchmark-dev, missing?)")
    out = tmp / "check.json"
    cmd = [str(binary), *sizes["check_args"], "--benchmark_filter=-BM_CheckOverParse", "--benchmark_report_aggregates_only=true",
           f"--benchmark_out={out}", "--benchmark_out_format=json"]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    report = json.loads(out.read_text())
    results = {}
    held = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"_median$", "", b.get("run_name", b["name"]))
        if "bytes_per_finding" in b:
            held[name] = b["bytes_per_finding"]
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        results[name] = b["real_time"] * scale
    for name, ms in results.items():
        log(f"{name:36} {ms:9.2f} ms")
    for name, per in held.items():
        log(f"{name:36} {per:9.1f} bytes per finding held (goal <= {HELD_GOAL}: "
            f"{'met' if per <= HELD_GOAL else 'missed'})")
    growth = {}
    for name, ms in results.items():
        if re.search(r"caps:10000(/|$)", name):
            big = name.replace("caps:10000", "caps:100000")
            if big in results:
                growth[name.replace("caps:10000", "caps:*")] = results[big] / ms
    for name, g in growth.items():
        log(f"{name:36} 100,000 / 10,000: {g:.1f}x (linear: 10x)")
    read_growth = {}
    for name, ms in results.items():
        if re.match(r"BM_Read\w+/ops:10/", name):
            big = name.replace("ops:10/", "ops:100000/")
            if big in results:
                read_growth[name.replace("ops:10/", "ops:*/")] = results[big] / ms
    for name, g in read_growth.items():
        log(f"{name:44} 100,000 / 10 operations: {g:.1f}x (goal: no growth beyond a tree's depth)")
    return {"median_ms": results, "growth": growth, "read_growth": read_growth, "bytes_per_finding": held,
            "command": " ".join(cmd), "parse_floor": run_parse_floor(binary, sizes, tmp)}


def run_parse_floor(binary, sizes, tmp):
    """The check of the compatible image (the largest manifest) against
    reading and parsing the same file with the same JSON library, and against
    only validating it, alternating within each iteration (BM_CheckOverParse):
    one ratio per repetition."""
    out = tmp / "parse-floor.json"
    cmd = [str(binary), "--benchmark_filter=^BM_CheckOverParse/", *sizes["floor_args"],
           f"--benchmark_out={out}", "--benchmark_out_format=json"]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    runs = {}  # capabilities -> the repetitions' counters
    for b in json.loads(out.read_text())["benchmarks"]:
        match = re.match(r"BM_CheckOverParse/caps:(\d+)$", b.get("run_name", ""))
        if match and b.get("run_type") == "iteration" and "check_over_parse" in b:
            runs.setdefault(match.group(1), []).append(b)
    floor = {}
    for caps in map(str, PARSE_FLOOR_CAPS):
        if caps not in runs:
            raise BenchError(f"{' '.join(cmd)} gave no BM_CheckOverParse runs at {caps} capabilities")
        ratios = [b["check_over_parse"] for b in runs[caps]]
        floor[caps] = {"ratios": ratios, "ratio": statistics.median(ratios),
                       **{key: statistics.median(b[key] for b in runs[caps])
                          for key in ("check_ms", "parse_ms", "validate_ms")}}
        f = floor[caps]
        log(f"check over read-and-parse at {int(caps):,} capabilities: {with_spread(ratios)} "
            f"(check {f['check_ms']:.3f} ms, read-and-parse {f['parse_ms']:.3f} ms, "
            f"read-and-validate {f['validate_ms']:.3f} ms)")
    floor["command"] = " ".join(cmd)
    return floor


def summary(results, quick):
    log("\n== summary" + (" (quick run: the numbers mean nothing)" if quick else ""))
    for placement, c in results.get("channel", {}).items():
        log(f"channel     [{placement:7}] {c['channel_us']:6.2f} us vs floor {c['floor_us']:6.2f} us: {c['ratio']:.2f}x "
            f"[{c['ratio_min']:.2f}-{c['ratio_max']:.2f}]; {c['ratio_poll']:.2f}x floor+poll")
        log(f"            [{placement:7}] socket transport {c['channel_socket_us']:6.2f} us: {c['ratio_socket']:.2f}x floor; "
            f"futex floor {c['futex_us']:6.2f} us: {c['ratio_futex']:.2f}x floor")
    for placement, w in results.get("walk", {}).items():
        for transport, t in w["transports"].items():
            log(f"walk        [{placement:7}] {transport:6} extra {t['extra_us_per_value']:6.2f} us per value vs floor "
                f"round trip ({w['floor_bytes']} bytes) {w['floor_rtt_us']:6.2f} us: {with_spread(t['ratios'])} floor round "
                f"trips; {t['ratio_to_bare']:.2f} of a bare round trip from inside snmpd")
    for k in results.get("throughput", {}).values():
        if k.get("placement", "free") == "free":
            log(f"throughput  [K={k['managers']:>2}, free] " + "; ".join(
                f"{transport} module {statistics.median(t['module_rps']):.0f} / in-memory "
                f"{statistics.median(t['memory_rps']):.0f} GETs/s = {with_spread(t['ratios'])}, "
                f"CPU per GET {t['module_cpu_us_median']:.1f} us"
                for transport, t in k["transports"].items()))
        else:
            log(f"throughput  [K={k['managers']:>2}, one-cpu] " + "; ".join(
                f"{transport} module {statistics.median(t['module_rps']):.0f} GETs/s, "
                f"CPU per GET {t['module_cpu_us_median']:.1f} us" for transport, t in k["transports"].items()))
    if "reads" in results:
        p = results["reads"]["phases"]
        log("reads       Ir per read (module's own / all in the agent's process / of which trace statements): " +
            ", ".join(f"{k} {v['module']:.0f}/{v['total']:.0f}/{v['trace_inclusive']:.0f}" for k, v in p.items()))
    if "check" in results:
        log("check       100,000 / 10,000 capabilities: " +
            ", ".join(f"{k} {v:.1f}x" for k, v in results["check"]["growth"].items()))
        log("check       over read-and-parse of its manifest: " + ", ".join(
            f"{int(caps):,} capabilities {with_spread(f['ratios'])}"
            for caps, f in results["check"].get("parse_floor", {}).items() if caps != "command"))
        log("store       read at 100,000 / at 10 operations: " +
            ", ".join(f"{k} {v:.1f}x" for k, v in results["check"]["read_growth"].items()))
        log(f"held        bytes per finding held in imagecheckd's store (goal <= {HELD_GOAL}): " +
            ", ".join(f"{k} {v:.1f}" for k, v in results["check"]["bytes_per_finding"].items()))
    goals = goal_report(results)
    log("\n== goals" + (" (quick run: the numbers mean nothing)" if quick else ""))
    for g in goals:
        line = f"{g['goal']:40} {g['figure']:40} goal {g['target']:16} {'met' if g['met'] else 'MISSED'}"
        log(line + ("" if g["met"] else f"; {g['why']}"))
    return goals


def goal(name, figure, target, met, why=""):
    return {"goal": name, "figure": figure, "target": target, "met": bool(met), "why": why}


def goal_report(results):
    """One entry per goal: its figure with the runs' range, met or not, and
    for a missed one the floor measurement that explains it."""
    goals = []
    for placement, c in results.get("channel", {}).items():
        target = CHANNEL_GOALS[placement]
        ratios = c.get("ratios")
        if ratios:
            figure = with_spread(ratios)
        elif "ratio_min" in c:
            figure = f"{c['ratio']:.2f} ({c['ratio_min']:.2f}-{c['ratio_max']:.2f}, {c['blocks']} paired blocks)"
        else:
            figure = f"{c['ratio']:.2f} (median of {c['blocks']} paired blocks)"
        why = (f"floor {c['floor_us']:.2f} us; a bare futex ping-pong through shared memory is "
               f"{c['ratio_futex']:.2f} floor, the channel {c['ratio'] / c['ratio_futex']:.2f} of that; "
               f"the socket transport {c['ratio_socket']:.2f} floor") if "ratio_futex" in c else (
               f"floor {c['floor_us']:.2f} us; the floor with the channel's polls alone is "
               f"{c['floor_poll_us'] / c['floor_us']:.2f} floor, the channel {c['ratio_poll']:.2f} of that")
        goals.append(goal(f"channel round trip [{placement}]", figure, f"<= {target} floor", c["ratio"] <= target, why))
    for placement, w in results.get("walk", {}).items():
        t = w["transports"].get(TRANSPORTS[0])
        if t is None:
            continue
        why = (f"floor round trip of {w['floor_bytes']} bytes {w['floor_rtt_us']:.2f} us; a bare round trip from "
               f"inside snmpd costs {with_spread(w['bare_in_agent_ratios'])} of it, the module's extra "
               f"{t['ratio_to_bare']:.2f} of that")
        if placement == "free":
            if "ratio_to_nospin" in t:
                why += f"; with spinning off the extra is {w['transports'][NOSPIN]['ratio']:.2f} floor RT"
            goals.append(goal(f"walk extra per value [free, {TRANSPORTS[0]}]", with_spread(t["ratios"]),
                              f"<= {WALK_GOAL} floor RT", t["ratio"] <= WALK_GOAL, why))
        elif "ratio_to_nospin" in t:
            goals.append(goal(f"walk extra per value [{placement}, {TRANSPORTS[0]}]",
                              with_spread(t["to_nospin"]) + " of spinning off",
                              f"<= {WALK_ONE_CPU_GOAL} spin off", t["ratio_to_nospin"] <= WALK_ONE_CPU_GOAL,
                              why + f"; {with_spread(t['ratios'])} floor RT, spinning off "
                              f"{w['transports'][NOSPIN]['ratio']:.2f}"))
    k = results.get("throughput", {}).get(str(THROUGHPUT_GOAL_MANAGERS))
    if k:
        t = k["transports"][TRANSPORTS[0]]
        goals.append(goal(f"throughput K={THROUGHPUT_GOAL_MANAGERS} [free, {TRANSPORTS[0]}]", with_spread(t["ratios"]),
                          f">= {THROUGHPUT_GOAL}", t["ratio"] >= THROUGHPUT_GOAL,
                          f"in-memory {statistics.median(t['memory_rps']):.0f} GETs/s "
                          f"({1e6 / statistics.median(t['memory_rps']):.1f} us of snmpd each); one floor round trip "
                          f"of {RESULTS_READ_BYTES} bytes ({k['floor_rtt_us']:.2f} us) added to each allows "
                          f"{t['one_round_trip_ceiling']:.2f}; a manager waits {t['module_latency_us']:.1f} us for "
                          f"the module, {t['memory_latency_us']:.1f} us for the in-memory table; CPU per GET "
                          f"{t['module_cpu_us_median']:.1f} us, in-memory {t['memory_cpu_us_median']:.1f} us"))
        if "cpu_ratio_to_nospin" in t:
            nospin = k["transports"][NOSPIN]
            goals.append(goal(f"CPU per GET K={THROUGHPUT_GOAL_MANAGERS} [free, {TRANSPORTS[0]}]",
                              with_spread(t["cpu_to_nospin"]) + " of spinning off",
                              f"<= {CPU_PER_GET_GOAL} spin off", t["cpu_ratio_to_nospin"] <= CPU_PER_GET_GOAL,
                              f"snmpd and imagecheckd {t['module_cpu_us_median']:.1f} us per GET (snmpd "
                              f"{t.get('module_snmpd_cpu_us_median', 0):.1f}), spinning off "
                              f"{nospin['module_cpu_us_median']:.1f} us (snmpd "
                              f"{nospin.get('module_snmpd_cpu_us_median', 0):.1f})"))
    k = results.get("throughput", {}).get(f"{THROUGHPUT_GOAL_MANAGERS}-one-cpu")
    if k and NOSPIN in k["transports"]:
        t, nospin = k["transports"][TRANSPORTS[0]], k["transports"][NOSPIN]
        goals.append(goal(f"throughput K={THROUGHPUT_GOAL_MANAGERS} [one-cpu, {TRANSPORTS[0]}]",
                          with_spread(t["to_nospin"]) + " of spinning off", f">= {THROUGHPUT_ONE_CPU_GOAL} spin off",
                          t["ratio_to_nospin"] >= THROUGHPUT_ONE_CPU_GOAL,
                          f"{statistics.median(t['module_rps']):.0f} GETs/s against "
                          f"{statistics.median(nospin['module_rps']):.0f}; CPU per GET "
                          f"{t['module_cpu_us_median']:.1f} us against {nospin['module_cpu_us_median']:.1f} us"))
    if "reads" in results:
        op = results["reads"]["phases"]["op-get"]
        statements = op.get("trace_statements", OP_GET_TRACE_STATEMENTS)
        per_statement = op["trace_inclusive"] / statements
        rest = op["total"] - op["trace_inclusive"]
        goals.append(goal("instructions per trace statement", f"{per_statement:.0f} Ir ({statements} in an op-get)",
                          f"<= {TRACE_STATEMENT_GOAL}", per_statement <= TRACE_STATEMENT_GOAL,
                          "largest platform functions of op-get: " + ", ".join(
                              f"{fn} {cost:.0f}" for fn, cost in op["platform_functions"][:3])))
    for caps, f in results.get("check", {}).get("parse_floor", {}).items():
        if caps == "command":
            continue
        validate = (f"; validating alone takes {f['validate_ms']:.3f} ms, {f['validate_ms'] / f['parse_ms']:.2f} of "
                    f"the floor") if f.get("validate_ms") else ""
        goals.append(goal(f"check over read-and-parse [{int(caps):,} caps]", with_spread(f["ratios"]),
                          f"<= {PARSE_FLOOR_GOAL}", f["ratio"] <= PARSE_FLOOR_GOAL,
                          f"check {f['check_ms']:.3f} ms, reading and parsing its manifest {f['parse_ms']:.3f} ms"
                          + validate))
    if "check" in results and results["check"]["read_growth"]:
        growth = results["check"]["read_growth"]
        worst = max(growth, key=growth.get)
        goals.append(goal("store reads without growth", f"at most {growth[worst]:.1f}x (100,000 / 10 operations)",
                          f"<= {STORE_GROWTH_GOAL:.0f}x", growth[worst] <= STORE_GROWTH_GOAL,
                          f"{worst} grows {growth[worst]:.1f}x"))
    return goals


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the build folder (Release)")
    parser.add_argument("--quick", action="store_true", help="tiny counts: a smoke run")
    parser.add_argument("--json", type=pathlib.Path, help="also write the results here")
    parser.add_argument("--only", default=",".join(BENCHMARKS), help="comma-separated benchmarks to run")
    parser.add_argument("--cpus", type=parse_cpus, help="run everything on these processors (taskset's list form)")
    parser.add_argument("--one-cpu", type=int, help="the processor of the one-processor placement")
    args = parser.parse_args(argv)
    wanted = set(args.only.split(","))
    unknown = wanted - set(BENCHMARKS)
    if unknown:
        parser.error(f"unknown benchmarks {sorted(unknown)}")
    if args.cpus is not None:
        try:
            os.sched_setaffinity(0, args.cpus)  # every process started from here inherits it
        except OSError as error:
            parser.error(f"cannot run on processors {sorted(args.cpus)}: {error}")
    if args.one_cpu is not None and args.one_cpu not in os.sched_getaffinity(0):
        parser.error(f"--one-cpu {args.one_cpu} is not among the processors this run may use")
    build = args.build.resolve()
    os.environ["IMGCHK_BUILD_DIR"] = str(build)  # read by tests/system/stack.py on import
    sizes = QUICK if args.quick else FULL
    results = {"machine": machine(), "quick": args.quick, "findings": sizes["findings"]}
    m = results["machine"]
    log(f"machine: {m['nproc']} processors, {m['cpu']}, Linux {m['kernel']}, load {m['load']:.2f}; "
        f"this run on processors {','.join(map(str, m['cpus']))}")

    with tempfile.TemporaryDirectory(prefix="imgchk-bench-") as tmp_name, memory_folder() as rings_name:
        tmp, rings = pathlib.Path(tmp_name), pathlib.Path(rings_name)
        try:
            if wanted & {"channel", "walk", "throughput", "reads"}:
                stack = start_stack(tmp, build, sizes["findings"], rings)
                agents = {TRANSPORTS[0]: stack}
                try:
                    if wanted & {"walk", "throughput"}:
                        agents = start_transport_agents(tmp, build, stack, rings)
                    if "channel" in wanted:
                        log("\n== channel: cmi_req_resp through imagecheckd (shared region and socket) against a raw "
                            "SEQPACKET ping-pong and a futex ping-pong")
                        results["channel"] = {}
                        for placement in PLACEMENTS:
                            cpu = idlest_cpu(args.one_cpu) if placement == "one-cpu" else None
                            log(f"-- {placement}" + (f" (processor {cpu})" if cpu is not None else ""))
                            results["channel"][placement] = run_channel(build, stack, sizes, placement, cpu)
                    if "walk" in wanted:
                        log(f"\n== walk: snmpbulkwalk of {sizes['findings']} findings, module against in-memory table")
                        check_walk_values(agents, sizes)
                        results["walk"] = {}
                        for placement in PLACEMENTS:
                            cpu = idlest_cpu(args.one_cpu) if placement == "one-cpu" else None
                            log(f"-- {placement}" + (f" (processor {cpu})" if cpu is not None else ""))
                            results["walk"][placement] = run_walk(build, agents, sizes, placement, cpu)
                    if "throughput" in wanted:
                        log(f"\n== throughput: K managers doing GETs, module against in-memory table "
                            f"(managers {', '.join(map(str, sizes['managers']))})")
                        results["throughput"] = run_throughput(build, agents, sizes, idlest_cpu(args.one_cpu))
                    if "reads" in wanted:
                        log("\n== reads: instructions per read of the module (callgrind)")
                        results["reads"] = run_reads(build, stack, sizes, tmp)
                finally:
                    for agent in agents.values():
                        if agent is not stack:
                            agent.stop()
                    stack.stop()
            if "check" in wanted:
                log("\n== check: check_image at 10,000 and 100,000 capabilities")
                results["check"] = run_check(build, sizes, tmp)
        except (BenchError, subprocess.TimeoutExpired, AssertionError, OSError) as error:
            print(f"bench: {error}", file=sys.stderr)
            return 1

    results["goals"] = summary(results, args.quick)
    if args.json:
        args.json.write_text(json.dumps(results, indent=2, default=str) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
