"""packaging/build_depends.py: the product's build dependencies are read from
debian/control alone, and a library the configure found that Build-Depends
does not name is reported."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "packaging/build_depends.py"
SQLITE = pathlib.Path("/usr/lib/x86_64-linux-gnu/libsqlite3.so")
JSON = pathlib.Path("/usr/share/cmake/nlohmann_json")


def run(*args):
    return subprocess.run(["/usr/bin/python3", str(CHECK), *map(str, args)], capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def found(tmp_path):
    """A configure's cache that found SQLite and nlohmann-json, as imagecheckd's
    and imagecheck's CMakeLists do, beside a toolchain entry that is not checked."""
    for library in (SQLITE, JSON):
        if not library.exists():
            pytest.skip(f"{library} is not installed")
    cache = tmp_path / "CMakeCache.txt"
    cache.write_text(f"SQLite3_LIBRARY:FILEPATH={SQLITE}\n"
                     f"nlohmann_json_DIR:PATH={JSON}\n"
                     f"CMAKE_CXX_COMPILER:FILEPATH={shutil.which('g++')}\n")
    return cache


def control_without(tmp_path, package):
    text = (ROOT / "debian/control").read_text()
    assert f" {package},\n" in text
    control = tmp_path / "control"
    control.write_text(text.replace(f" {package},\n", " \n"))
    return control


def test_the_packaged_build_depends_name_what_the_build_finds(found):
    done = run("check", found)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("package, entry", [("libsqlite3-dev", "SQLite3_LIBRARY"),
                                            ("nlohmann-json3-dev", "nlohmann_json_DIR")])
def test_a_found_library_that_build_depends_lacks_is_reported(tmp_path, found, package, entry):
    done = run("check", found, control_without(tmp_path, package))
    assert done.returncode == 1
    assert f"{entry} = " in done.stderr and f"comes from {package}, which Build-Depends does not name" in done.stderr


def test_the_list_is_one_group_a_line_without_versions_or_the_packaging_helper():
    groups = run("list").stdout.splitlines()
    assert "cmake" in groups and "systemd-dev | systemd" in groups
    assert not any("(" in g or g.startswith("debhelper-compat") for g in groups)
