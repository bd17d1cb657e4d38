import sys
import pathlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from stack import Stack  # noqa: E402


@pytest.fixture
def stack(tmp_path):
    """A running imagecheckd and snmpd with the module, stopped afterwards."""
    s = Stack(tmp_path)
    try:
        s.start_daemon()
        s.start_agent()
        yield s
    finally:
        s.stop()
