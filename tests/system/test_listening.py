"""Nothing the tests start is reachable from outside the machine: every
internet socket of snmpd and imagecheckd is bound to loopback. snmpd's SMUX,
which listens on TCP 0.0.0.0:199 when it is on, is off: it does not even try
(when another process holds port 199, an snmpd with SMUX on logs a failed
bind instead of holding the socket)."""
import sockets


def test_the_stack_listens_on_loopback_only(stack):
    pids = [stack.agent.pid, stack.daemon.pid]
    held = [s for pid in pids for s in sockets.internet_sockets(pid)]
    assert any(port == stack.port for _, _, port in held), f"snmpd's agent port is not among {held}"
    assert sockets.not_loopback(pids) == []
    assert "smux" not in stack.agent_log.text().lower(), stack.agent_log.text()
