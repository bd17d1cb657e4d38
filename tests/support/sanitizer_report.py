"""Sanitizer findings of one part of the sanitized run, read from the log
directory that ASAN_OPTIONS/UBSAN_OPTIONS log_path point into.

Every process writes its reports to <dir>/sanitizer.<pid>; any such file is a
finding (LeakSanitizer has applied its suppressions before writing). Frames
that the runtime could not name because their library was unloaded before
the report (the agent unloads the module before it exits) are named here from
the memory maps that module_map_recorder.c saved as <dir>/maps.<pid>, with
addr2line.

Usage: sanitizer_report.py LOG_DIR   prints every finding, exit status 1 if any.
"""
import pathlib
import re
import subprocess
import sys

REPORT_PREFIX = "sanitizer"  # log_path of both runtimes: <dir>/sanitizer.<pid>
UNKNOWN_FRAME = re.compile(r"^(\s*#(\d+) 0x([0-9a-f]+)) +\(<unknown module>\)$")
MAPS_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) \S+ \d+\s+(/\S.*)$")
MAX_REPORT_BYTES = 1 << 20  # a run's report beyond this is cut; one finding is enough to fail


def report_files(log_dir):
    log_dir = pathlib.Path(log_dir)
    if not log_dir.is_dir():
        return []
    return sorted(p for p in log_dir.iterdir() if p.name.startswith(REPORT_PREFIX + ".") and p.is_file())


def read_maps(path):
    """The snapshots of one process's memory map, oldest first: each a list
    of (start, end, file offset, object path)."""
    snapshots, current = [], []
    try:
        lines = path.read_text(errors="replace").splitlines()
    except OSError:
        return []
    for line in lines:
        if line.startswith("=="):
            if current:
                snapshots.append(current)
            current = []
            continue
        m = MAPS_LINE.match(line)
        if m:
            current.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip()))
    if current:
        snapshots.append(current)
    return snapshots


def locate(snapshots, address):
    """(object path, address relative to the object's load base), from the
    latest snapshot that maps the address, or None."""
    for snapshot in reversed(snapshots):
        for start, end, _, obj in snapshot:
            if start <= address < end:
                base = min(s - off for s, _, off, o in snapshot if o == obj)
                return obj, address - base
    return None


def symbolize(obj, relative):
    try:
        done = subprocess.run(["addr2line", "-C", "-f", "-i", "-e", obj, hex(relative)], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = done.stdout.splitlines()
    if done.returncode != 0 or not lines:
        return None
    pairs = [f"{lines[i]} {lines[i + 1] if i + 1 < len(lines) else '??'}" for i in range(0, len(lines), 2)]
    return " / inlined in ".join(pairs)


def name_unknown_frames(text, snapshots):
    out = []
    for line in text.splitlines():
        m = UNKNOWN_FRAME.match(line)
        located = m and locate(snapshots, int(m.group(3), 16))
        if located:
            obj, relative = located
            # frames above #0 are return addresses: name the call instruction
            name = symbolize(obj, relative - 1 if int(m.group(2)) > 0 else relative)
            line = f"{m.group(1)} in {name or '??'} ({obj}+{relative:#x})"
        out.append(line)
    return "\n".join(out)


def findings(log_dir):
    """[(report file, report text with unloaded frames named)] of the run."""
    log_dir = pathlib.Path(log_dir)
    result = []
    for path in report_files(log_dir):
        with open(path, "rb") as f:
            text = f.read(MAX_REPORT_BYTES).decode(errors="replace")
        pid = path.name.split(".", 1)[1]
        snapshots = read_maps(log_dir / f"maps.{pid}")
        result.append((path, name_unknown_frames(text, snapshots) if snapshots else text))
    return result


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    if not pathlib.Path(argv[1]).is_dir():
        print(f"sanitizer_report: no log directory {argv[1]}", file=sys.stderr)
        return 2
    found = findings(argv[1])
    for path, text in found:
        print(f"==== {path}\n{text}\n")
    if found:
        print(f"sanitizer_report: {len(found)} report file(s) with findings in {argv[1]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
