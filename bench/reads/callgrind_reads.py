"""Instructions per read of the module's read handlers, counted by callgrind.

run() starts imagecheck_read_driver under `valgrind --tool=callgrind
--collect-atstart=no`; the driver collects each phase alone and dumps it
under the phase's name. parse() reads one dump and adds up the self cost
(instructions executed, Ir) of every function by the object it lives in, so
the module's own instructions (libimagecheckmib.so) are told apart from the
platform's (libosc, libsysmgr, ...), libc's and Net-SNMP's. Only the driver's
process is instrumented: the check service's work on the other side of the
channel is not in the counts.

Standard library only; bench/bench.py uses it. By hand:

    /usr/bin/python3 bench/reads/callgrind_reads.py callgrind.out.1234.1 [READS]
"""
import collections
import pathlib
import re
import subprocess
import sys

MODULE_OBJECT = "libimagecheckmib.so"
PLATFORM_OBJECTS = ("libosc.so", "libsysmgr.so", "liburiutil.so", "libvorlanhost.so")

_NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def _name(table, value):
    """Resolves callgrind's name compression: "(n) name" defines n, "(n)" uses it."""
    match = _NAMED.match(value)
    if not match:
        return value
    number, name = match.groups()
    if name is not None:
        table[number] = name
    return table.get(number, value)


def parse(path):
    """(trigger, {object: self Ir}, {(object, function): self Ir},
    {callee: Ir of the calls the module makes to it, inclusive}) of one dump."""
    objects, functions = {}, {}
    by_object = collections.Counter()
    by_function = collections.Counter()
    module_calls = collections.Counter()
    trigger = ""
    current_object, current_function = "", ""
    callee = ""
    skip_next_cost = False
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("desc: Trigger:"):
                trigger = line.split(":", 2)[2].strip()
            elif line.startswith("ob="):
                current_object = _name(objects, line[3:])
            elif line.startswith("fn="):
                current_function = _name(functions, line[3:])
            elif line.startswith(("cob=", "cfn=", "cfi=", "cfl=")):
                # The callee of the next calls= line; names may be defined here.
                table = objects if line.startswith("cob=") else functions if line.startswith("cfn=") else None
                if table is not None:
                    name = _name(table, line[4:])
                    if table is functions:
                        callee = name
            elif line.startswith("calls="):
                skip_next_cost = True  # the next cost line is the call's inclusive cost
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if skip_next_cost:
                    skip_next_cost = False
                    fields = line.split()
                    if current_object.endswith(MODULE_OBJECT) and len(fields) >= 2:
                        module_calls[callee] += int(fields[-1])
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost = int(fields[-1])
                    by_object[current_object] += cost
                    by_function[(current_object, current_function)] += cost
    return trigger, by_object, by_function, module_calls


def _calls_to(module_calls, prefixes):
    return sum(v for fn, v in module_calls.items() if fn.startswith(prefixes))


def summarize(by_object, by_function, module_calls, reads):
    """Instructions per read: the module's own, the platform's, libc's, the
    rest and the total (each function's own cost, by the object it lives in);
    what the module's trace statements and its channel calls cost with
    everything below them; and the module's functions by their own cost."""
    def per_read(total):
        return total / reads

    module = sum(v for ob, v in by_object.items() if ob.endswith(MODULE_OBJECT))
    platform = sum(v for ob, v in by_object.items() if ob.endswith(PLATFORM_OBJECTS))
    libc = sum(v for ob, v in by_object.items() if "/libc.so" in ob or "/libm.so" in ob or "/ld-linux" in ob)
    total = sum(by_object.values())
    module_functions = sorted(((fn, per_read(v)) for (ob, fn), v in by_function.items() if ob.endswith(MODULE_OBJECT)),
                              key=lambda item: -item[1])
    platform_functions = sorted(
        ((pathlib.Path(ob).name + ":" + fn, per_read(v)) for (ob, fn), v in by_function.items()
         if ob.endswith(PLATFORM_OBJECTS)), key=lambda item: -item[1])
    return {
        "module": per_read(module),
        "platform": per_read(platform),
        "libc": per_read(libc),
        "other": per_read(total - module - platform - libc),
        "total": per_read(total),
        # The trace statement is the history's guard, the history half (a
        # module function), the print guard and the print; the channel call
        # is cmi_req_resp.
        "trace_inclusive": per_read(_calls_to(module_calls, ("sdwrap_hist_event_subtype_check", "image_check_trace_history",
                                                             "sdwrap_chk_int", "buginf"))),
        "channel_inclusive": per_read(_calls_to(module_calls, ("cmi_req_resp",))),
        "module_functions": module_functions,
        "platform_functions": platform_functions,
    }


def run(driver, module, out_dir, env, index=1, reads=2000, warmup=50, timeout=600):
    """Runs the driver under callgrind; {phase: summary}. Raises RuntimeError
    when the driver fails or a phase has no dump."""
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
           f"--callgrind-out-file={out_dir}/callgrind.out.%p", str(driver), "--module", str(module),
           "--index", str(index), "--reads", str(reads), "--warmup", str(warmup)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    phases = {}
    for dump in sorted(out_dir.glob("callgrind.out.*.*")):
        trigger, by_object, by_function, module_calls = parse(dump)
        name = trigger.rsplit(":", 1)[-1].strip()
        if sum(by_object.values()) > 0 and name:
            phases[name] = summarize(by_object, by_function, module_calls, reads)
    expected = ["op-get"] + [f"results-next-{c}" for c in (3, 4, 5, 6)]
    missing = [p for p in expected if p not in phases]
    if missing:
        raise RuntimeError(f"callgrind dumps lack the phases {missing}; driver said:\n{done.stdout}\n{done.stderr}")
    return {p: phases[p] for p in expected}


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    reads = int(argv[2]) if len(argv) == 3 else 1
    trigger, by_object, by_function, module_calls = parse(argv[1])
    summary = summarize(by_object, by_function, module_calls, reads)
    print(f"{trigger}: Ir per read: module {summary['module']:.0f}, platform {summary['platform']:.0f}, "
          f"libc {summary['libc']:.0f}, other {summary['other']:.0f}, total {summary['total']:.0f}; "
          f"trace statements {summary['trace_inclusive']:.0f}, channel calls {summary['channel_inclusive']:.0f}")
    for fn, cost in summary["module_functions"][:10]:
        print(f"  {cost:10.0f}  {fn}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
