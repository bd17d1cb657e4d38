"""SNMPv2c SET requests built byte for byte, for whole-system tests that send
what no SNMP library would: INTEGER values of any width and encoding, and
floods of thousands of requests without a process or a library call each.

    agent = RawAgent(stack.port, stack.community)
    status, index = agent.set([(f"{ENTRY}.5", integer(5))])
    status, index = agent.set([(f"{ENTRY}.5", tlv(INTEGER, b"\\x01\\0\\0\\0\\x01"))])  # 2^32 + 1 on the wire

Only what those tests need: SetRequest out, the Response's error status and
index back. Standard library only.
"""
import socket

INTEGER, OCTET_STRING, OID, SEQUENCE = 0x02, 0x04, 0x06, 0x30
SET_REQUEST, RESPONSE = 0xA3, 0xA2
ERROR_NAMES = {0: "noError", 1: "tooBig", 2: "noSuchName", 3: "badValue", 4: "readOnly", 5: "genErr",
               6: "noAccess", 7: "wrongType", 8: "wrongLength", 9: "wrongEncoding", 10: "wrongValue",
               11: "noCreation", 12: "inconsistentValue", 13: "resourceUnavailable", 14: "commitFailed",
               15: "undoFailed", 16: "authorizationError", 17: "notWritable", 18: "inconsistentName"}


def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body


def integer(value):
    """The shortest two's-complement encoding of any Python int."""
    size = 1
    while not -(1 << (8 * size - 1)) <= value < (1 << (8 * size - 1)):
        size += 1
    return tlv(INTEGER, value.to_bytes(size, "big", signed=True))


def octets(text):
    return tlv(OCTET_STRING, text.encode() if isinstance(text, str) else text)


def oid(dotted):
    arcs = [int(a) for a in dotted.strip(".").split(".")]
    body = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(OID, bytes(body))


def set_request(community, request_id, varbinds):
    """varbinds: [(dotted OID, encoded value)]."""
    vbl = b"".join(tlv(SEQUENCE, oid(name) + value) for name, value in varbinds)
    pdu = tlv(SET_REQUEST, integer(request_id) + integer(0) + integer(0) + tlv(SEQUENCE, vbl))
    return tlv(SEQUENCE, integer(1) + octets(community) + pdu)


def _read(data, at):
    """(tag, body start, body end) of the TLV at `at`."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first & 0x80:
        count = first & 0x7F
        size = int.from_bytes(data[at:at + count], "big")
        at += count
    else:
        size = first
    return tag, at, at + size


def parse_response(data):
    """(request id, error status, error index) of a Response message."""
    tag, at, _ = _read(data, 0)
    assert tag == SEQUENCE
    _, _, at = _read(data, at)  # version
    _, _, at = _read(data, at)  # community
    tag, at, _ = _read(data, at)
    assert tag == RESPONSE, hex(tag)
    fields = []
    for _ in range(3):
        _, start, end = _read(data, at)
        fields.append(int.from_bytes(data[start:end], "big", signed=True))
        at = end
    return tuple(fields)


class RawAgent:
    """One UDP socket to the agent on loopback; each exchange waits at most
    `timeout` seconds for its own answer."""

    def __init__(self, port, community, timeout=3.0):
        self.address = ("127.0.0.1", port)
        self.community = community
        self.timeout = timeout
        self.next_id = 1
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def close(self):
        self.sock.close()

    def set(self, varbinds, timeout=None):
        """(error status name, error index), or None when no answer came."""
        request_id = self.next_id
        self.next_id += 1
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        self.sock.sendto(set_request(self.community, request_id, varbinds), self.address)
        while True:
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                return None
            got_id, status, index = parse_response(data)
            if got_id == request_id:  # a late answer to an earlier request is dropped
                return ERROR_NAMES.get(status, str(status)), index
