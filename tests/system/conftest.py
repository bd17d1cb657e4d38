import sys
import pathlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import side_by_side_schedule  # noqa: E402
import stack as stack_module  # noqa: E402
from stack import running_stack  # noqa: E402


@pytest.hookimpl(trylast=True)  # after pytest has grouped the tests by their fixtures
def pytest_collection_modifyitems(items):
    side_by_side_schedule.long_running_first(items)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    return side_by_side_schedule.OneTestAtATime(config, log)


@pytest.fixture(params=["x86_64", "i386"])
def agent_arch(request, monkeypatch):
    """The agent that the test's Stack starts: the host's snmpd with the host
    build's module, or the device's 32-bit snmpd with the device build's
    module (skipped when IMGCHK_I386_BUILD_DIR names no device build). Both
    talk to the host's imagecheckd. Fixtures that make a Stack ask for this
    one first."""
    use_agent(request.param, monkeypatch)
    return request.param


def use_agent(arch, monkeypatch):
    """Makes the Stacks started under `monkeypatch` run the agent `arch`."""
    if arch == "i386":
        agent = stack_module.i386_agent()
        if agent is None:
            pytest.skip("no device build: IMGCHK_I386_BUILD_DIR is not set (scripts/setup-i386.sh makes one)")
        snmpd, module = agent
        monkeypatch.setattr(stack_module, "SNMPD", snmpd)
        monkeypatch.setattr(stack_module, "MODULE", module)


@pytest.fixture
def stack(agent_arch, tmp_path):
    """A running imagecheckd and snmpd with the module, stopped afterwards."""
    with running_stack(tmp_path) as s:
        yield s


@pytest.fixture(scope="module", params=["x86_64", "i386"])
def shared_stack(request, tmp_path_factory):
    """A running imagecheckd and snmpd with the module, for each agent as
    with agent_arch, shared by the cases of one test file that ask for it:
    each case must leave what the others read as it found it."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        use_agent(request.param, monkeypatch)
        with running_stack(tmp_path_factory.mktemp("shared-stack")) as s:
            yield s
