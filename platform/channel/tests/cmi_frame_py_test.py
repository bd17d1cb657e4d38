"""The Python frame module (tests/system/cmi_frame.py) against the real
server side (cmi_echo_server): both languages agree on the layout, and the
helpers for malformed frames get the answers the server gives."""

import os
import subprocess
import tempfile

import pytest

import cmi_frame

OP_ECHO, OP_RESULT, OP_DESCRIBE = 1, 2, 4


@pytest.fixture(scope="module")
def service():
    directory = tempfile.TemporaryDirectory(prefix="cmi-py-")
    path = os.path.join(directory.name, "svc.sock")
    process = subprocess.Popen([os.environ["CMI_ECHO_SERVER"], path], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "cmi_echo_server: ready on " + path
        yield path
    finally:
        process.terminate()
        process.wait(timeout=10)
        directory.cleanup()


def test_round_trip_keeps_the_payload(service):
    for payload in (b"", b"\x00", bytes(range(256)) * 5, b"\xa5" * cmi_frame.MAX_PAYLOAD):
        assert cmi_frame.request(service, OP_ECHO, 1, payload) == (0, payload)


def test_service_result_and_header_fields_travel(service):
    assert cmi_frame.request(service, OP_RESULT, 0x40490002, b"x") == (0x40490002, b"")
    with cmi_frame.connect(service) as sock:
        header, reply = cmi_frame.exchange(sock, OP_DESCRIBE, 3, b"y" * 272, queue=0x1234, flags1=11,
                                           flags2=22, timeout_class=956, priority=5)
    fields = [int.from_bytes(reply[i:i + 4], "little") for i in range(0, len(reply), 4)]
    assert header.deadline_ns > 0, "the reply echoes the request's deadline"
    assert fields == [OP_DESCRIBE, 3, header.sequence, 0x1234, 11, 22, 956, 5, 272]
    assert (header.opcode, header.msg_type, header.queue) == (OP_DESCRIBE, 3, 0x1234)


@pytest.mark.parametrize("name, fields, payload, answered", [
    ("unknown version", dict(version=3), b"abc", True),
    ("wrong header size", dict(header_size=48), b"abc", True),
    ("no deadline", dict(deadline_ns=0), b"abc", True),
    ("a reply instead of a request", dict(kind=cmi_frame.KIND_REPLY), b"abc", True),
    ("payload length claims more", dict(payload_length=4), b"abc", True),
    ("payload length claims less", dict(payload_length=2), b"abc", True),
    ("payload above the limit", dict(payload_length=cmi_frame.MAX_PAYLOAD + 1), b"z" * (cmi_frame.MAX_PAYLOAD + 1),
     True),
    ("wrong magic", dict(magic=0x12345678), b"abc", False),
])
def test_malformed_requests(service, name, fields, payload, answered):
    reply = cmi_frame.send_raw(service, cmi_frame.build_frame(OP_ECHO, 1, payload, sequence=77, **fields))
    if answered:
        header, body = cmi_frame.parse_frame(reply)
        assert (header.result, header.sequence, body) == (cmi_frame.ERR_PROTOCOL, 77, b"")
    else:
        assert reply is None
    assert cmi_frame.request(service, OP_ECHO, 1, b"still serving") == (0, b"still serving")


def test_deadlines(service):
    """A request read after its deadline gets the channel's CMI_ERR_TIMEOUT,
    not the service's answer; one read before it is served."""
    for deadline, expected in ((cmi_frame.deadline_after(-0.001), (cmi_frame.ERR_TIMEOUT, b"")),
                               (cmi_frame.deadline_after(1.0), (0, b"in time"))):
        with cmi_frame.connect(service) as sock:
            header, reply = cmi_frame.exchange(sock, OP_ECHO, 1, b"in time", deadline_ns=deadline)
        assert (header.result, reply) == expected
        assert header.deadline_ns == deadline


def test_version_1_request_is_refused_in_version_1(service):
    reply = cmi_frame.send_raw(service, cmi_frame.build_frame(OP_ECHO, 1, b"old", sequence=78,
                                                              version=cmi_frame.VERSION_1))
    assert len(reply) == cmi_frame.HEADER_V1.size
    header = cmi_frame.parse_header(reply)
    assert (header.version, header.header_size, header.kind, header.sequence, header.result) == (
        cmi_frame.VERSION_1, cmi_frame.HEADER_V1.size, cmi_frame.KIND_REPLY, 78, cmi_frame.ERR_PROTOCOL)


@pytest.mark.parametrize("data", [b"", b"CMI1", cmi_frame.build_frame(OP_ECHO, 1)[:-1]])
def test_unreadable_datagrams_close_the_connection(service, data):
    assert cmi_frame.send_raw(service, data) is None
    assert cmi_frame.request(service, OP_ECHO, 1, b"ok") == (0, b"ok")


def test_parse_frame_refuses_bad_replies():
    good = cmi_frame.build_frame(OP_ECHO, 1, b"abc", kind=cmi_frame.KIND_REPLY)
    assert cmi_frame.parse_frame(good)[1] == b"abc"
    for bad in (good[:10], good[:-1], good + b"x", b"\0" * 4 + good[4:],
                cmi_frame.build_frame(OP_ECHO, 1, b"abc")):
        with pytest.raises(cmi_frame.ChannelError):
            cmi_frame.parse_frame(bad)


def test_missing_service_is_an_error(tmp_path):
    with pytest.raises(cmi_frame.ChannelError):
        cmi_frame.request(str(tmp_path / "none.sock"), OP_ECHO, 1, b"")
