"""scripts/setup.sh with stand-ins for dpkg-query, apt-get, systemctl and
cmake on PATH: it installs only what is missing, and it stops and disables
the system snmpd (and snmptrapd) only when it has just installed it itself."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

STAND_INS = {
    # Every package is installed except those named in FAKE_MISSING.
    "dpkg-query": 'for p in $FAKE_MISSING; do [ "$p" = "${@: -1}" ] && exit 1; done; printf "install ok installed"\n',
    # The archive offers every package except those named in FAKE_UNAVAILABLE.
    "apt-cache": 'for p in $FAKE_UNAVAILABLE; do [ "$p" = "${@: -1}" ] && exit 0; done; echo "  Candidate: 1.0"\n',
    "apt-get": 'echo "apt-get $*" >> "$FAKE_LOG"\n',
    "systemctl": 'echo "systemctl $*" >> "$FAKE_LOG"\n',
    "cmake": 'echo "cmake $*" >> "$FAKE_LOG"\n',
}


def run_setup(tmp_path, missing, *args, unavailable=()):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, body in STAND_INS.items():
        (bin_dir / name).write_text("#!/bin/bash\n" + body)
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "calls.log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_MISSING=" ".join(missing),
               FAKE_UNAVAILABLE=" ".join(unavailable),
               FAKE_LOG=str(log))
    done = subprocess.run([str(ROOT / "scripts/setup.sh"), *args, str(tmp_path / "build")], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return log.read_text().splitlines()


@pytest.mark.skipif(os.geteuid() != 0, reason="setup.sh installs packages as root only")
@pytest.mark.parametrize("missing, args, installs, stops", [
    ([], [], None, []),
    (["valgrind"], [], "valgrind", []),
    (["valgrind", "snmpd"], [], "snmpd valgrind", ["snmpd"]),  # run packages first
    (["snmpd"], ["--run"], "snmpd", ["snmpd"]),
    (["valgrind", "scdoc"], ["--run"], "scdoc", []),  # valgrind is for the tests only
    # The build dependencies come from Build-Depends of debian/control, first.
    (["snmpd", "libsqlite3-dev", "nlohmann-json3-dev"], ["--run"], "libsqlite3-dev nlohmann-json3-dev snmpd", ["snmpd"]),
    (["systemd-dev"], [], None, []),  # "systemd-dev | systemd": systemd is there
    (["snmptrapd"], [], "snmptrapd", ["snmptrapd.socket snmptrapd"]),  # for the tests only
    (["snmptrapd", "snmpd"], [], "snmpd snmptrapd", ["snmpd", "snmptrapd.socket snmptrapd"]),
    (["snmptrapd"], ["--run"], None, []),
])
def test_installs_what_is_missing_and_leaves_an_existing_snmpd_alone(tmp_path, missing, args, installs, stops):
    calls = run_setup(tmp_path, missing, *args)
    installed = [c for c in calls if c.startswith("apt-get") and " install " in c]
    if installs is None:
        assert installed == []
    else:
        assert len(installed) == 1 and installed[0].endswith(" " + installs), calls
    disabled = [c.removeprefix("systemctl disable --now ") for c in calls if c.startswith("systemctl disable")]
    assert disabled == stops, calls
    configure = next(c for c in calls if c.startswith("cmake -S"))
    assert ("-DBUILD_TESTING=OFF" in configure) == (args == ["--run"]), configure


@pytest.mark.skipif(os.geteuid() != 0, reason="setup.sh installs packages as root only")
@pytest.mark.parametrize("unavailable, installs", [
    ([], "systemd-dev"),
    (["systemd-dev"], "systemd"),  # the first alternative the archive offers
])
def test_an_unmet_alternatives_group_installs_the_first_package_the_archive_offers(tmp_path, unavailable, installs):
    calls = run_setup(tmp_path, ["systemd-dev", "systemd"], "--run", unavailable=unavailable)
    installed = [c for c in calls if c.startswith("apt-get") and " install " in c]
    assert len(installed) == 1 and installed[0].endswith(" " + installs), calls
