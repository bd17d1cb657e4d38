import sys
import pathlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import stack as stack_module  # noqa: E402
from stack import Stack  # noqa: E402


@pytest.fixture(params=["x86_64", "i386"])
def agent_arch(request, monkeypatch):
    """The agent that the test's Stack starts: the host's snmpd with the host
    build's module, or the device's 32-bit snmpd with the device build's
    module (skipped when IMGCHK_I386_BUILD_DIR names no device build). Both
    talk to the host's imagecheckd. Fixtures that make a Stack ask for this
    one first."""
    if request.param == "i386":
        agent = stack_module.i386_agent()
        if agent is None:
            pytest.skip("no device build: IMGCHK_I386_BUILD_DIR is not set (scripts/setup-i386.sh makes one)")
        snmpd, module = agent
        monkeypatch.setattr(stack_module, "SNMPD", snmpd)
        monkeypatch.setattr(stack_module, "MODULE", module)
    return request.param


@pytest.fixture
def stack(agent_arch, tmp_path):
    """A running imagecheckd and snmpd with the module, stopped afterwards."""
    s = Stack(tmp_path)
    try:
        s.start_daemon()
        s.start_agent()
        yield s
    finally:
        s.stop()
