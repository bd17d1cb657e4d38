#!/usr/bin/python3
"""Runs the benchmarks of the image-check system and prints each ratio with
its goal. scripts/bench.sh builds what is needed and calls this; BENCHMARKS.md
explains each benchmark and holds the numbers of a run.

    /usr/bin/python3 bench/bench.py --build BUILD_DIR [--quick] [--json FILE]
                                    [--only channel,walk,reads,check]

1. channel: imagecheck_channel_bench, one cmi_req_resp round trip through
   imagecheckd against a raw SEQPACKET ping-pong between two processes.
2. walk: snmpbulkwalk of N findings (4 N values) through snmpd and the
   module, against the same walk of the bench-only in-memory table
   (libimgchk_walk_floor.so) loaded in the same snmpd, and of that table
   with one bare round trip per value; the walks alternate, and each run
   measures its own floor round trip.
3. reads: instructions per read of the module's read handlers (callgrind).
4. check: bench/check's Google Benchmark at 10,000 and 100,000 capabilities,
   the bytes of heap imagecheckd's store holds per finding, and each read of
   the store at 10, 1,000 and 100,000 operations.

The first three share one imagecheckd and one snmpd, started on a temporary
socket and a loopback port (tests/system/stack.py), holding operation 1: the
check of an image that lacks every feature of a generated catalog of N
capabilities, so that it has exactly N findings. --quick shrinks every count
for a smoke run; its numbers mean nothing.

The channel and the walk are measured twice. "free": the scheduler places
every process, as on the device. "one-cpu": the processes of a round trip
(the client, the service or the floor's echoing child, snmpd) share one
processor, the idlest at the time, so that no round trip pays for waking
another processor; on a shared or virtual machine that cost is large and
varies from one run to the next, and without it the ratio is steady enough
to compare changes.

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

GOAL = 1.3
HELD_GOAL = 100                 # bytes of heap per finding imagecheckd holds
OPERATION = 1
CAPS_PER_FEATURE = 100          # as libimgchk_walk_floor.so builds its rows
FIRST_FEATURE_INDEX = 20001     # ditto; not in the service-name registry
IMAGE_MAGIC = 0x56494D47        # "VIMG", imagecheckd/check/README.md
STATUS_IN_PROGRESS, STATUS_INCOMPATIBLE = 1, 3
PLACEMENTS = ("free", "one-cpu")

FULL = dict(findings=10000, channel_rounds=2000, channel_blocks=41, channel_warmup=2000, walk_runs=7,
            walk_repetitions=50, walk_floor_rounds=3000, reads=2000, reads_warmup=50,
            check_args=["--benchmark_repetitions=5"])
QUICK = dict(findings=400, channel_rounds=200, channel_blocks=3, channel_warmup=50, walk_runs=1,
             walk_repetitions=50, walk_floor_rounds=100, reads=50, reads_warmup=5,
             check_args=["--benchmark_min_time=0.01"])


class BenchError(Exception):
    """A benchmark could not run, or a self-check failed."""


def log(text):
    print(text, flush=True)


def verdict(ratio):
    return "met" if ratio <= GOAL else "missed"


def machine():
    model = "unknown"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": host.release(), "load": os.getloadavg()[0]}


# ---- placement of processes

def cpu_idle_times():
    idle = {}
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        fields = line.split()
        if fields and re.fullmatch(r"cpu\d+", fields[0]):
            idle[int(fields[0][3:])] = int(fields[4]) + int(fields[5])  # idle + iowait
    return idle


def idlest_cpu():
    """The processor of this process's set that was idle the longest over a
    short look."""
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

    def __init__(self, stack, cpu):
        self.pids = process_family(stack.daemon.pid) + process_family(stack.agent.pid)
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


def start_stack(tmp, build, findings):
    import cmi_frame
    import stack as stack_module
    import wire

    catalog = tmp / "bench-catalog.json"
    catalog.write_text(json.dumps(catalog_document(findings)))
    stack = stack_module.Stack(tmp, platform_extra=f"bench.walk.rows = {findings}\n"
                                                   f"bench.walk.index = {OPERATION}\n")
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

    floor_module = build / "bench/walk/libimgchk_walk_floor.so"
    stack.start_agent(extra_conf=f"dlmod imgchk_walk_floor {floor_module}\n")
    if not stack.agent_log.wait_for(lambda l: "imgchk_walk_floor:" in l and "echo table served" in l, timeout=15):
        raise BenchError("snmpd did not load the floor module with its echo table:\n" + stack.agent_log.text())
    return stack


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

def walk_once(stack, column_oid, repetitions):
    cmd = ["snmpbulkwalk", "-v2c", "-c", stack.community, "-On", f"-Cr{repetitions}", "-r", "0", "-t", "10",
           f"udp:127.0.0.1:{stack.port}", column_oid]
    start = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=dict(os.environ, MIBS=""))
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise BenchError(f"{' '.join(cmd)} failed: {done.stderr}")
    return elapsed, done.stdout.splitlines()


def walk_tables():
    import stack as stack_module
    enterprise = stack_module.REG_OID.rsplit(".", 1)[0]
    return {"module": stack_module.REG_OID, "floor": enterprise + ".99991", "echo": enterprise + ".99992"}


def check_walk_values(stack, sizes):
    """One walk of each table (unmeasured): all three must serve the same
    values, the module's as many as the findings make."""
    values = 4 * sizes["findings"]
    first = {}
    for name, reg in walk_tables().items():
        _, lines = walk_once(stack, reg + ".1.1.2.1", sizes["walk_repetitions"])
        if len(lines) != values:
            raise BenchError(f"the {name} walk answered {len(lines)} values, not {values}")
        first[name] = [line.replace("." + reg + ".", ".R.", 1) for line in lines]
    for name in ("floor", "echo"):
        mismatch = next((i for i, (m, f) in enumerate(zip(first["module"], first[name])) if m != f), None)
        if mismatch is not None:
            raise BenchError(f"the {name} table serves other values than the module, first at value {mismatch}:\n"
                             f"  module: {first['module'][mismatch]}\n  {name}: {first[name][mismatch]}")


def run_walk(build, stack, sizes, placement, cpu):
    """Runs of three walks (the order rotating), each run followed by its own
    floor round trip, so that every run's ratio is taken under one load; the
    headline is the median of the runs' ratios."""
    tables = walk_tables()
    values = 4 * sizes["findings"]
    times = {name: [] for name in tables}
    floor_rtts, ratios, bare_ratios = [], [], []
    names = list(tables)
    with Placed(stack, cpu):
        for run in range(sizes["walk_runs"]):
            elapsed = {}
            for name in names[run % 3:] + names[:run % 3]:
                elapsed[name], lines = walk_once(stack, tables[name] + ".1.1.2.1", sizes["walk_repetitions"])
                if len(lines) != values:
                    raise BenchError(f"the {name} walk answered {len(lines)} values, not {values}")
                times[name].append(elapsed[name])
            rtt = channel_bench(build, stack, sizes["walk_floor_rounds"], 3, 200, cpu=cpu, quiet=True)["floor_us"]
            floor_rtts.append(rtt)
            extra = (elapsed["module"] - elapsed["floor"]) / values * 1e6
            bare = (elapsed["echo"] - elapsed["floor"]) / values * 1e6
            ratios.append(extra / rtt)
            bare_ratios.append(extra / bare if bare > 0 else float("inf"))
    median_s = {name: statistics.median(t) for name, t in times.items()}
    per_value = {name: s / values * 1e6 for name, s in median_s.items()}
    result = {"placement": placement, "cpu": cpu, "values": values, "repetitions": sizes["walk_repetitions"],
              "runs": sizes["walk_runs"], "median_s": median_s, "runs_s": times, "us_per_value": per_value,
              "extra_us_per_value": per_value["module"] - per_value["floor"],
              "bare_round_trip_in_agent_us": per_value["echo"] - per_value["floor"],
              "floor_rtt_us": statistics.median(floor_rtts), "floor_rtts_us": floor_rtts, "ratios": ratios,
              "ratio": statistics.median(ratios), "ratio_to_bare": statistics.median(bare_ratios)}
    r = result
    log(f"[{placement}] module {per_value['module']:6.2f}, floor {per_value['floor']:6.2f}, "
        f"echo {per_value['echo']:6.2f} us per value ({values} values, medians of {sizes['walk_runs']} runs); "
        f"floor round trip {r['floor_rtt_us']:.2f} us")
    log(f"[{placement}] extra per value {r['extra_us_per_value']:.2f} us = {r['ratio']:.2f} floor round trips "
        f"(median of the runs; goal at most {GOAL}: {verdict(r['ratio'])}); a bare round trip from inside snmpd "
        f"costs {r['bare_round_trip_in_agent_us']:.2f} us, the module's extra is {r['ratio_to_bare']:.2f} of it")
    return result


# ---- 3. reads (callgrind)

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


# ---- 4. check

def run_check(build, sizes, tmp):
    binary = build / "bench/check/imagecheck_check_bench"
    if not binary.exists():
        raise BenchError(f"{binary} is not built (Google Benchmark, libbenchmark-dev, missing?)")
    out = tmp / "check.json"
    cmd = [str(binary), *sizes["check_args"], "--benchmark_report_aggregates_only=true",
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
            "command": " ".join(cmd)}


def summary(results, quick):
    log("\n== summary" + (" (quick run: the numbers mean nothing)" if quick else ""))
    for placement, c in results.get("channel", {}).items():
        log(f"channel  [{placement:7}] {c['channel_us']:6.2f} us vs floor {c['floor_us']:6.2f} us: {c['ratio']:.2f}x "
            f"(goal <= {GOAL}: {verdict(c['ratio'])}); {c['ratio_poll']:.2f}x floor+poll")
        log(f"         [{placement:7}] socket transport {c['channel_socket_us']:6.2f} us: {c['ratio_socket']:.2f}x floor; "
            f"futex floor {c['futex_us']:6.2f} us: {c['ratio_futex']:.2f}x floor")
    for placement, w in results.get("walk", {}).items():
        log(f"walk     [{placement:7}] extra {w['extra_us_per_value']:6.2f} us per value vs floor round trip "
            f"{w['floor_rtt_us']:6.2f} us: {w['ratio']:.2f}x (goal <= {GOAL}: {verdict(w['ratio'])}); "
            f"{w['ratio_to_bare']:.2f}x a bare round trip from inside snmpd")
    if "reads" in results:
        p = results["reads"]["phases"]
        log("reads    Ir per read (module's own / all in the agent's process / of which trace statements): " +
            ", ".join(f"{k} {v['module']:.0f}/{v['total']:.0f}/{v['trace_inclusive']:.0f}" for k, v in p.items()))
    if "check" in results:
        log("check    100,000 / 10,000 capabilities: " +
            ", ".join(f"{k} {v:.1f}x" for k, v in results["check"]["growth"].items()))
        log("store    read at 100,000 / at 10 operations: " +
            ", ".join(f"{k} {v:.1f}x" for k, v in results["check"]["read_growth"].items()))
        log(f"held     bytes per finding held in imagecheckd's store (goal <= {HELD_GOAL}): " +
            ", ".join(f"{k} {v:.1f}" for k, v in results["check"]["bytes_per_finding"].items()))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the build folder (Release)")
    parser.add_argument("--quick", action="store_true", help="tiny counts: a smoke run")
    parser.add_argument("--json", type=pathlib.Path, help="also write the results here")
    parser.add_argument("--only", default="channel,walk,reads,check", help="comma-separated benchmarks to run")
    args = parser.parse_args(argv)
    wanted = set(args.only.split(","))
    unknown = wanted - {"channel", "walk", "reads", "check"}
    if unknown:
        parser.error(f"unknown benchmarks {sorted(unknown)}")
    build = args.build.resolve()
    os.environ["IMGCHK_BUILD_DIR"] = str(build)  # read by tests/system/stack.py on import
    sizes = QUICK if args.quick else FULL
    results = {"machine": machine(), "quick": args.quick, "findings": sizes["findings"]}
    m = results["machine"]
    log(f"machine: {m['nproc']} processors, {m['cpu']}, Linux {m['kernel']}, load {m['load']:.2f}")

    with tempfile.TemporaryDirectory(prefix="imgchk-bench-") as tmp_name:
        tmp = pathlib.Path(tmp_name)
        try:
            if wanted & {"channel", "walk", "reads"}:
                stack = start_stack(tmp, build, sizes["findings"])
                try:
                    if "channel" in wanted:
                        log("\n== channel: cmi_req_resp through imagecheckd (shared region and socket) against a raw "
                            "SEQPACKET ping-pong and a futex ping-pong")
                        results["channel"] = {}
                        for placement in PLACEMENTS:
                            cpu = idlest_cpu() if placement == "one-cpu" else None
                            log(f"-- {placement}" + (f" (processor {cpu})" if cpu is not None else ""))
                            results["channel"][placement] = run_channel(build, stack, sizes, placement, cpu)
                    if "walk" in wanted:
                        log(f"\n== walk: snmpbulkwalk of {sizes['findings']} findings, module against in-memory table")
                        check_walk_values(stack, sizes)
                        results["walk"] = {}
                        for placement in PLACEMENTS:
                            cpu = idlest_cpu() if placement == "one-cpu" else None
                            results["walk"][placement] = run_walk(build, stack, sizes, placement, cpu)
                    if "reads" in wanted:
                        log("\n== reads: instructions per read of the module (callgrind)")
                        results["reads"] = run_reads(build, stack, sizes, tmp)
                finally:
                    stack.stop()
            if "check" in wanted:
                log("\n== check: check_image at 10,000 and 100,000 capabilities")
                results["check"] = run_check(build, sizes, tmp)
        except (BenchError, subprocess.TimeoutExpired, AssertionError, OSError) as error:
            print(f"bench: {error}", file=sys.stderr)
            return 1

    summary(results, args.quick)
    if args.json:
        args.json.write_text(json.dumps(results, indent=2, default=str) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
