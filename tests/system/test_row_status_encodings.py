"""What a manager gets for each encoding of a RowStatus on the wire, through
Debian's snmpd: its decoder reads at most as many octets as its long holds
(8 on the host's agent, 4 on the device's 32-bit agent) into a long, drops the
request unanswered for an empty or longer encoding (an ASN.1 parse error),
and cuts every value outside 32 bits before the module's handler runs (above
2^31-1 to its low 32 bits read as unsigned, below -2^31 to minus its low 32
bits). The module refuses whatever is then outside 1..6 (and 3); a wire value
already cut into 1..6 is taken as that value, since nothing of its width
reaches the module. The table pins each case as the host's agent answers it:
the answer, and what became of the row; the device's agent answers the same,
except that an encoding longer than its 4-octet long is never decoded (no
answer, a parse error), so there no wide value reaches the module at all."""
import pytest

from snmp_ber import INTEGER, RawAgent, integer, tlv
from snmpout import parse
from stack import ENTRY

SNMP_IN_ASN_PARSE_ERRS = "1.3.6.1.2.1.11.6.0"
NO_ANSWER = None
DEVICE_LONG_OCTETS = 4

PENDING, HELD, NOTHING = "a pending row", "held by the service", "nothing"

# (name, encoded value, the answer, what is left of the row)
CASES = [
    ("5", integer(5), ("noError", 0), PENDING),
    ("5 in 2 octets", tlv(INTEGER, b"\x00\x05"), ("noError", 0), PENDING),
    ("5 in 8 octets", tlv(INTEGER, (5).to_bytes(8, "big")), ("noError", 0), PENDING),
    # cut to 32 bits by the agent: indistinguishable from 5 and 1
    ("2^32+5", integer((1 << 32) + 5), ("noError", 0), PENDING),
    ("2^63-2^32+5", integer((1 << 63) - (1 << 32) + 5), ("noError", 0), PENDING),
    ("2^32+1", integer((1 << 32) + 1), ("noError", 0), HELD),
    # left outside 32 bits, or cut to a value out of range: refused
    ("2^31", integer(1 << 31), ("wrongValue", 1), NOTHING),
    ("2^32-1", integer((1 << 32) - 1), ("wrongValue", 1), NOTHING),
    ("2^32", integer(1 << 32), ("wrongValue", 1), NOTHING),
    ("2^63-1", integer((1 << 63) - 1), ("wrongValue", 1), NOTHING),
    ("-1", integer(-1), ("wrongValue", 1), NOTHING),
    ("-2^31", integer(-(1 << 31)), ("wrongValue", 1), NOTHING),
    ("-2^32+5", integer(-(1 << 32) + 5), ("wrongValue", 1), NOTHING),
    ("-2^63", integer(-(1 << 63)), ("wrongValue", 1), NOTHING),
    # not decoded at all: no answer, counted as a parse error
    ("9 octets", integer((1 << 64) + 5), NO_ANSWER, NOTHING),
    ("empty", tlv(INTEGER, b""), NO_ANSWER, NOTHING),
]


def parse_errors(stack):
    ((_, _, count),) = parse(stack.snmp("snmpget", SNMP_IN_ASN_PARSE_ERRS, check=True).stdout)
    return int(count)


@pytest.fixture
def agent(stack):
    raw = RawAgent(stack.port, stack.community, timeout=3.0)
    yield raw
    raw.close()


def as_answered_by(agent_arch, value, answer, left):
    """The host's answer and row for an encoded value, or the device's."""
    content_octets = len(value) - 2  # every value here has a one-octet length
    if agent_arch == "i386" and content_octets > DEVICE_LONG_OCTETS:
        return NO_ANSWER, NOTHING
    return answer, left


def test_row_status_encodings(stack, agent, agent_arch):
    for n, (name, value, answer, left) in enumerate(CASES):
        answer, left = as_answered_by(agent_arch, value, answer, left)
        index = 500 + n
        errors_before = parse_errors(stack) if answer is NO_ANSWER else None
        got = agent.set([(f"{ENTRY}.{index}", value)], timeout=0.5 if answer is NO_ANSWER else None)
        assert got == answer, name
        if answer is NO_ANSWER:
            assert parse_errors(stack) == errors_before + 1, name

        assert stack.service_holds(index) == (left == HELD), name
        # a pending row refuses a new createAndWait once (and loses the row);
        # with none, the createAndWait is accepted
        again = agent.set([(f"{ENTRY}.{index}", integer(5))])
        assert again == (("inconsistentValue", 1) if left in (PENDING, HELD) else ("noError", 0)), name
