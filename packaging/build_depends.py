#!/usr/bin/python3
"""The product's build dependencies, from debian/control: the one list that
the package build (dpkg-buildpackage), scripts/setup.sh and this check read.

  build_depends.py list [CONTROL]
      one alternatives group a line ("a | b"), versions and qualifiers cut
  build_depends.py check CMAKE_CACHE [CONTROL]
      every file or folder that the product's configure found under /usr (a
      library, a pkg-config module, a CMake package, a program) must come from
      a package named in Build-Depends: exit 1 naming each one that does not

The toolchain (CMAKE_* entries: compiler, linker, make) is build-essential and
is not checked."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
CONTROL = ROOT / "debian/control"
# Build-Depends that only the package build itself needs.
PACKAGING_ONLY = {"debhelper-compat"}


def build_depends(control=CONTROL):
    """The Build-Depends field as a list of alternatives groups (lists of
    package names), versions, architecture and profile qualifiers cut."""
    field, taking = [], False
    for line in pathlib.Path(control).read_text().splitlines():
        if line.startswith("Build-Depends:"):
            taking = True
            field.append(line.partition(":")[2])
        elif taking and line[:1] in (" ", "\t"):
            field.append(line)
        else:
            taking = False
    groups = []
    for relation in " ".join(field).split(","):
        names = [re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip() for alt in relation.split("|")]
        names = [name.split(":")[0] for name in names if name]
        if names:
            groups.append(names)
    return groups


def found_paths(cache):
    """Paths under /usr that the configure recorded: the values of cache
    entries that name an existing file or folder, toolchain entries left out."""
    paths = {}
    for line in pathlib.Path(cache).read_text().splitlines():
        match = re.match(r"([A-Za-z0-9_.-]+):(FILEPATH|PATH|STRING|INTERNAL)=(/usr/\S+)$", line)
        if not match or match.group(1).startswith("CMAKE_"):
            continue
        path = pathlib.Path(match.group(3))
        if path.exists() and not str(path).startswith("/usr/local/"):
            paths[match.group(1)] = path
    return paths


def owning_package(path):
    """The Debian package that holds `path` (or the file a link leads to), or None."""
    for candidate in (path, path.resolve()):
        done = subprocess.run(["dpkg-query", "-S", str(candidate)], capture_output=True, text=True)
        if done.returncode == 0:
            # "pkg[:arch][, pkg2]: path"; a folder may be shared by several.
            owners = done.stdout.splitlines()[0].rpartition(": ")[0]
            return [owner.strip().split(":")[0] for owner in owners.split(",")]
    return None


def with_their_depends(names):
    """`names` and the packages they depend on directly (a transitional
    package such as pkg-config names the one that holds the files)."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Depends}\n", *sorted(names)], capture_output=True, text=True)
    depends = set()
    for line in done.stdout.splitlines():
        for relation in line.split(","):
            for alt in relation.split("|"):
                name = re.sub(r"\(.*?\)", "", alt).strip().split(":")[0]
                if name:
                    depends.add(name)
    return set(names) | depends


def check(cache, control=CONTROL):
    named = with_their_depends({name for group in build_depends(control) for name in group})
    missing = []
    for entry, path in sorted(found_paths(cache).items()):
        owners = owning_package(path)
        if owners is None or path.is_dir() and len(owners) > 1:
            continue  # not from a package, or a folder many packages share
        if not named.intersection(owners):
            missing.append(f"{entry} = {path} comes from {', '.join(owners)}, which Build-Depends does not name")
    return missing


def main(argv):
    if len(argv) >= 2 and argv[1] == "list":
        for group in build_depends(argv[2] if len(argv) > 2 else CONTROL):
            if group[0] not in PACKAGING_ONLY:
                print(" | ".join(group))
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        missing = check(argv[2], argv[3] if len(argv) > 3 else CONTROL)
        for line in missing:
            print(f"build-depends: {line}", file=sys.stderr)
        return 1 if missing else 0
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
