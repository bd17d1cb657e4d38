"""pytest plugin of the sanitized whole-system run; scripts/sanitized-tests.sh
loads it with `-p sanitized_run` (tests/support on PYTHONPATH).

- snmpd is started through snmpd-with-sanitizers.sh, which preloads the
  sanitizer runtimes (IMGCHK_SNMPD_PRELOAD) so that snmpd can load the
  instrumented module.
- Each test gets its own sanitizer log directory, <test's tmp_path>/sanitizer:
  the processes the test starts (snmpd, imagecheckd, imagecheck) write their
  reports there, one file per process, and after the test any report fails
  it, printed with the frames of unloaded libraries named.

The run-wide ASAN_OPTIONS/UBSAN_OPTIONS set by the script stay in force for
everything else; only their log_path is moved per test.
"""
import os
import pathlib
import sys

import pytest

import sanitizer_report

HERE = pathlib.Path(__file__).resolve().parent
SYSTEM_TESTS = HERE.parent / "system"
WRAPPER = HERE / "snmpd-with-sanitizers.sh"
OPTION_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def with_log_path(options, path):
    kept = [o for o in options.split(":") if o and not o.startswith("log_path=")]
    return ":".join(kept + [f"log_path={path}"])


def pytest_configure(config):
    missing = [v for v in ("IMGCHK_SNMPD_PRELOAD", *OPTION_VARIABLES) if not os.environ.get(v)]
    if missing:
        raise pytest.UsageError(f"sanitized_run: {', '.join(missing)} not set; run scripts/sanitized-tests.sh")
    if str(SYSTEM_TESTS) not in sys.path:
        sys.path.insert(0, str(SYSTEM_TESTS))
    import stack
    stack.SNMPD = str(WRAPPER)


@pytest.fixture(autouse=True)
def sanitizer_logs(tmp_path, monkeypatch):
    log_dir = tmp_path / "sanitizer"
    log_dir.mkdir()
    for variable in OPTION_VARIABLES:
        monkeypatch.setenv(variable, with_log_path(os.environ[variable], log_dir / sanitizer_report.REPORT_PREFIX))
    monkeypatch.setenv("IMGCHK_MODULE_MAP_DIR", str(log_dir))
    yield log_dir
    found = sanitizer_report.findings(log_dir)
    if found:
        pytest.fail("sanitizer findings:\n" + "\n".join(f"==== {path}\n{text}" for path, text in found),
                    pytrace=False)
