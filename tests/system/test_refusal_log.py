"""A client cannot flood imagecheckd's log: the lines about one client's
refused requests are bounded per connection, whatever refused them (the
channel's checks of late and malformed requests, the service's refusal of
an unknown request), over the socket and over the shared region alike;
the rest are counted, and their number is logged when the client goes."""
import re
import time

import pytest

import cmi_frame
import wire
from stack import Stack

# Bounds answer times: runs in the serial phase, alone (tests/system/README.md).
pytestmark = pytest.mark.timing_bound

REFUSAL_LINES = 5  # CMI_SERVER_REFUSAL_LINES
LAST_SUFFIX = " (further refusals of this client not logged)"
BAD_OPCODE = 1234
LATE = 1000  # requests with a passed deadline, after the first few refusals


@pytest.fixture
def daemon(tmp_path):
    stack = Stack(tmp_path)
    try:
        stack.start_daemon()
        yield stack
    finally:
        stack.stop()


class SocketClient:
    """The socket transport, with the region client's calls."""

    def __init__(self, path):
        self.sock = cmi_frame.connect(path)

    def exchange(self, *args, **fields):
        return cmi_frame.exchange(self.sock, *args, **fields)

    def close(self):
        self.sock.close()


CLIENTS = {"socket": SocketClient, "region": cmi_frame.RegionClient}


def passed():
    return time.monotonic_ns() - 1_000_000


def wait_line(stack, start, text, timeout=5.0):
    """The first daemon line since line `start` holding `text`, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in stack.daemon_log.lines[start:]:
            if text in line:
                return line
        time.sleep(0.02)
    return None


def client_lines(stack, fd, start):
    """The daemon's lines about client `fd` since line `start`."""
    mark = re.compile(rf"client fd {fd}\b")
    return [line for line in stack.daemon_log.lines[start:] if mark.search(line)]


@pytest.mark.parametrize("transport", CLIENTS)
def test_refusal_lines_of_a_client_are_bounded_with_a_count_of_the_rest(daemon, transport):
    stack = daemon
    start = len(stack.daemon_log.lines)
    client = CLIENTS[transport](str(stack.socket))
    # Late ADDs, requests the service does not know, malformed ones, then
    # many more late ones: each answered as always.
    sent = [("late", dict(deadline_ns=passed()), cmi_frame.ERR_TIMEOUT) for _ in range(3)]
    sent += [("unknown", dict(opcode=BAD_OPCODE), None) for _ in range(3)]
    sent += [("malformed", dict(version=9), cmi_frame.ERR_PROTOCOL) for _ in range(2)]
    sent += [("late", dict(deadline_ns=passed()), cmi_frame.ERR_TIMEOUT) for _ in range(LATE)]
    for index, (kind, fields, result) in enumerate(sent, start=1000):
        opcode = fields.pop("opcode", wire.OP_CODE)
        if "deadline_ns" in fields:
            fields["deadline_ns"] = passed()
        header, _ = client.exchange(opcode, wire.MSG_ADD, wire.op_record(index, "/nowhere.img"), **fields)
        if result is not None:
            assert header.result == result, (kind, hex(header.result))
        else:
            assert header.result not in (0, cmi_frame.ERR_TIMEOUT, cmi_frame.ERR_PROTOCOL), kind
    first = wait_line(stack, start, "dropped request")
    assert first, stack.daemon_log.text()
    fd = int(re.search(r"client fd (\d+)", first).group(1))
    client.close()
    unlogged = len(sent) - REFUSAL_LINES
    summary = f"client fd {fd} closed: {unlogged} further refusal(s) of it not logged"
    assert wait_line(stack, start, summary), "\n".join(
        client_lines(stack, fd, start)[:20])

    lines = client_lines(stack, fd, start)
    assert len(lines) == REFUSAL_LINES + 1, "\n".join(lines[:20])
    assert all("dropped request 7977/3" in line for line in lines[:3]), lines
    assert all(f"request {BAD_OPCODE}/3 of 272 bytes refused" in line for line in lines[3:5]), lines
    assert [line.endswith(LAST_SUFFIX) for line in lines[:REFUSAL_LINES]] == [False] * 4 + [True], lines
    assert "operation 1000: ADD" not in stack.daemon_log.text(), "a late ADD was carried out"

    # The next connection has a bound of its own.
    start = len(stack.daemon_log.lines)
    again = CLIENTS[transport](str(stack.socket))
    header, _ = again.exchange(wire.OP_CODE, wire.MSG_ADD, wire.op_record(2000, "/nowhere.img"),
                               deadline_ns=passed())
    assert header.result == cmi_frame.ERR_TIMEOUT
    assert wait_line(stack, start, "dropped request 7977/3"), stack.daemon_log.text()[-2000:]
    again.close()
