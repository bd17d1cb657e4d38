"""The stack helper itself: an agent whose chosen port another process took
before snmpd could bind it starts on a new one (tests run side by side)."""
import socket

import stack as stack_module
from stack import Stack

SYS_UPTIME = "1.3.6.1.2.1.1.3.0"


def test_an_agent_whose_port_was_taken_starts_on_another(tmp_path, monkeypatch):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken_port = taken.getsockname()[1]
        choices = iter([taken_port])
        real = stack_module.free_udp_port
        monkeypatch.setattr(stack_module, "free_udp_port", lambda: next(choices, None) or real())
        s = Stack(tmp_path)
        try:
            s.start_agent()
            assert s.port != taken_port
            assert "Timeticks" in s.snmp("snmpget", SYS_UPTIME, check=True).stdout
        finally:
            s.stop_agent()
