"""Loading the module, and loading it again through the dlmod table, sends
nothing to the check service: the first request on the channel is the first
read through the agent. A scripted service (rogue_service.py) records every
request that arrives."""
from snmpout import parse
from stack import STATUS, Stack, agent_before_rogue

DLMOD_TABLE = "1.3.6.1.4.1.2021.13.14.2.1"  # .2 name; .5 status: loaded(1), unloaded(2); write load(4), unload(5)
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"


def test_loading_sends_no_request(agent_arch, tmp_path):
    stack = Stack(tmp_path)
    with agent_before_rogue(stack) as service:
        assert stack.agent_log.wait_for(lambda l: l == "DEBUG : EXIT init_image_check ")
        # the agent has finished starting and answers a request of its own
        stack.snmp("snmpget", SYS_UPTIME, check=True)
        assert service.requests == []

        names = parse(stack.snmp("snmpwalk", f"{DLMOD_TABLE}.2", check=True).stdout)
        (n,) = [oid.rsplit(".", 1)[1] for oid, _, value in names if value == "image_check"]
        for action, state in (("5", 2), ("4", 1)):  # unload, then load again
            stack.snmp("snmpset", f"{DLMOD_TABLE}.5.{n}", "i", action, check=True)
            ((_, _, status),) = parse(stack.snmp("snmpget", f"{DLMOD_TABLE}.5.{n}", check=True).stdout)
            assert status == state
        assert stack.agent_log.wait_for(lambda l: l == "DEBUG : In lib_init ")
        stack.snmp("snmpget", SYS_UPTIME, check=True)
        assert service.requests == []

        stack.snmp("snmpget", f"{STATUS}.5")
        assert [(r.opcode, r.msg_type) for r in service.requests] == [(7977, 1)]
