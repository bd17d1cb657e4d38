"""Frames of the platform's request channel, for whole-system tests.

Speaks the same frames as the C++ side (the layout lives in
platform/channel/cmi_frame.h; HEADER below mirrors it and the two change
together): one SOCK_SEQPACKET datagram per message, a fixed 64-byte header in
host byte order followed by the payload. Every request carries its caller's
deadline on CLOCK_MONOTONIC (time.monotonic_ns() reads the same clock).

    result, payload = request(path, 7977, 3, record)      # e.g. ADD an operation
    reply = send_raw(path, build_frame(..., version=9))   # a malformed request
    reply = send_raw(path, build_frame(..., version=1))   # the old 52-byte layout
    with RegionClient(path) as region:                     # the shared-region transport
        header, payload = region.exchange(7977, 1, record)

Standard library only.
"""

import collections
import ctypes
import fcntl
import mmap
import os
import select
import socket
import struct
import time

# magic, version, header_size, kind, reserved, opcode, msg_type, sequence,
# queue, result, payload_length, flags1, flags2, timeout_class, priority,
# reserved2, deadline_ns
HEADER = struct.Struct("=IHHHHIIIIiIIIIIIQ")
assert HEADER.size == 64
# Version 1's whole header, the first 52 bytes of every version's.
HEADER_V1 = struct.Struct("=IHHHHIIIIiIIIII")
assert HEADER_V1.size == 52

MAGIC = 0x31494D43  # the bytes "CMI1" in little-endian memory
VERSION = 2
VERSION_1 = 1
KIND_REQUEST = 1
KIND_REPLY = 2
KIND_SHM_SETUP = 3  # a client hands over its shared region (cmi_shm.h; RegionClient below)
MAX_PAYLOAD = 65536
MAX_FRAME = HEADER.size + MAX_PAYLOAD

ERR_NO_SERVICE = 0x43490001
ERR_TIMEOUT = 0x43490002
ERR_IO = 0x43490003
ERR_PROTOCOL = 0x43490004
ERR_ARGUMENT = 0x43490005
ERR_NO_MEMORY = 0x43490006
ERR_UNAVAILABLE = 0x43490007  # the client's breaker refused the call

Header = collections.namedtuple(
    "Header",
    "magic version header_size kind reserved opcode msg_type sequence queue result "
    "payload_length flags1 flags2 timeout_class priority reserved2 deadline_ns",
)


class ChannelError(Exception):
    """The exchange failed: no service, no reply in time, or a bad reply."""


class Closed(ChannelError):
    """The service closed the connection instead of answering."""


_sequence = [int.from_bytes(os.urandom(2), "little") + 1]


def next_sequence():
    _sequence[0] = (_sequence[0] + 1) & 0xFFFFFFFF
    return _sequence[0]


def deadline_after(seconds):
    """The deadline_ns of a request whose caller waits `seconds` from now."""
    return time.monotonic_ns() + int(seconds * 1e9)


def build_frame(opcode, msg_type, payload=b"", *, sequence=1, kind=KIND_REQUEST, magic=MAGIC,
                version=VERSION, header_size=None, result=0, payload_length=None, queue=1,
                flags1=0, flags2=0, timeout_class=956, priority=5, deadline_ns=None):
    """The bytes of one frame; every header field can be overridden to make
    a malformed one (payload_length defaults to len(payload)). A request's
    deadline defaults to two seconds from now, a reply's to 0. Version 1
    frames have the old 52-byte layout, any other version the current one."""
    if payload_length is None:
        payload_length = len(payload)
    common = (magic, version, header_size, kind, 0, opcode, msg_type, sequence, queue, result,
              payload_length, flags1, flags2, timeout_class, priority)
    if version == VERSION_1:
        if header_size is None:
            common = common[:2] + (HEADER_V1.size,) + common[3:]
        return HEADER_V1.pack(*common) + bytes(payload)
    if header_size is None:
        common = common[:2] + (HEADER.size,) + common[3:]
    if deadline_ns is None:
        deadline_ns = deadline_after(2.0) if kind == KIND_REQUEST else 0
    return HEADER.pack(*common, 0, deadline_ns) + bytes(payload)


def parse_header(data):
    """The Header of a datagram of either layout (a version 1 header has
    deadline_ns 0); ChannelError when it is shorter than its layout."""
    if len(data) >= HEADER_V1.size:
        fields = HEADER_V1.unpack_from(data)
        if fields[1] == VERSION_1:
            return Header._make(fields + (0, 0))
    if len(data) < HEADER.size:
        raise ChannelError("frame of %d bytes is shorter than a header" % len(data))
    return Header._make(HEADER.unpack_from(data))


def refuse_region_setup(sock, data):
    """Answers a client's shared-region set-up frame with a refusal, as a
    service that speaks the socket only does; the client then stays on the
    socket. True when `data` was such a frame (and is answered)."""
    if len(data) < HEADER.size:
        return False
    header = Header._make(HEADER.unpack_from(data))
    if header.magic != MAGIC or header.version != VERSION or header.kind != KIND_SHM_SETUP:
        return False
    sock.send(build_frame(0, 0, sequence=header.sequence, kind=KIND_REPLY, result=ERR_PROTOCOL))
    return True


def parse_frame(data, kind=KIND_REPLY):
    """(Header, payload) of a well-formed frame of `kind`; ChannelError otherwise."""
    header = parse_header(data)
    if header.magic != MAGIC:
        raise ChannelError("wrong magic 0x%08x" % header.magic)
    if header.version != VERSION or header.header_size != HEADER.size or header.kind != kind:
        raise ChannelError("unexpected version %d, header size %d or kind %d"
                           % (header.version, header.header_size, header.kind))
    if header.payload_length > MAX_PAYLOAD or HEADER.size + header.payload_length != len(data):
        raise ChannelError("payload length %d does not match a frame of %d bytes"
                           % (header.payload_length, len(data)))
    if kind == KIND_REQUEST and header.deadline_ns == 0:
        raise ChannelError("request without a deadline")
    return header, bytes(data[HEADER.size:])


def connect(socket_path, timeout=2.0):
    """A connected SOCK_SEQPACKET socket to the service, with `timeout`."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.settimeout(timeout)
    try:
        sock.connect(socket_path)
    except OSError as error:
        sock.close()
        raise ChannelError("cannot connect to %s: %s" % (socket_path, error)) from error
    return sock


def send_datagram(sock, data):
    """Sends `data` as exactly one datagram (possibly empty)."""
    sent = sock.send(data)
    if sent != len(data):
        raise ChannelError("sent %d of %d bytes" % (sent, len(data)))


def receive(sock, timeout=2.0):
    """One datagram, or Closed when the peer hung up; bounded by `timeout`."""
    waiter = select.poll()  # poll, not select: a test may hold more than 1024 descriptors
    waiter.register(sock, select.POLLIN)
    if not waiter.poll(timeout * 1000):
        raise ChannelError("no reply within %.1f s" % timeout)
    try:
        data = sock.recv(MAX_FRAME + 1)
    except ConnectionResetError as error:
        raise Closed("connection reset") from error
    if not data:
        raise Closed("the service closed the connection")
    return data


def exchange(sock, opcode, msg_type, payload=b"", timeout=2.0, **fields):
    """Sends one request on an open connection and returns (Header, payload)
    of its reply; replies with another sequence number are skipped."""
    sequence = fields.pop("sequence", None) or next_sequence()
    deadline = time.monotonic() + timeout
    fields.setdefault("deadline_ns", deadline_after(timeout))
    send_datagram(sock, build_frame(opcode, msg_type, payload, sequence=sequence, **fields))
    for _ in range(64):
        header, reply = parse_frame(receive(sock, max(0.0, deadline - time.monotonic())))
        if header.sequence == sequence:
            return header, reply
    raise ChannelError("too many stray replies")


def request(socket_path, opcode, msg_type, payload=b"", timeout=2.0):
    """One request on a fresh connection: (result, reply_payload)."""
    with connect(socket_path, timeout) as sock:
        header, reply = exchange(sock, opcode, msg_type, payload, timeout)
        return header.result, reply


def send_raw(socket_path, data, timeout=2.0):
    """Sends `data` as one datagram on a fresh connection. Returns the reply
    datagram, or None when the service closed the connection instead."""
    with connect(socket_path, timeout) as sock:
        send_datagram(sock, data)
        try:
            return receive(sock, timeout)
        except Closed:
            return None


# The shared region of a connection (platform/channel/cmi_shm.h; the two
# change together): a page of control words, then a request slot and a reply
# slot of one largest frame each, rounded up to pages.
SHM_PAGE = 4096
SHM_SLOT = (MAX_FRAME + SHM_PAGE - 1) // SHM_PAGE * SHM_PAGE
SHM_REQUEST_SLOT = SHM_PAGE
SHM_REPLY_SLOT = SHM_REQUEST_SLOT + SHM_SLOT
SHM_SIZE = SHM_REPLY_SLOT + SHM_SLOT
SHM_REQUEST_WORD, SHM_REPLY_WORD, SHM_REQUEST_LENGTH, SHM_REPLY_LENGTH = 0, 64, 192, 196
_WORD = struct.Struct("=I")
_SYS_FUTEX = {"x86_64": 202, "i686": 240, "i386": 240, "aarch64": 98}.get(os.uname().machine)
_FUTEX_WAKE = 1
_libc = ctypes.CDLL(None, use_errno=True)


class RegionClient:
    """A connection that hands the service a shared region at set-up and
    then posts its requests there, as the channel client does on the
    shared-region transport: a sealed memfd of SHM_SIZE bytes, each request
    written into the request slot, its sequence into the request word and a
    futex wake; the reply is awaited on the reply word (polled, bounded by a
    timeout) and copied out before it is parsed."""

    def __init__(self, socket_path, timeout=2.0):
        if _SYS_FUTEX is None:
            raise ChannelError("no futex call number known for " + os.uname().machine)
        self.sock = connect(socket_path, timeout)
        fd = os.memfd_create("cmi-region-test", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        try:
            os.ftruncate(fd, SHM_SIZE)
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
            self.memory = mmap.mmap(fd, SHM_SIZE)
            sequence = next_sequence()
            socket.send_fds(self.sock, [build_frame(0, 0, sequence=sequence, kind=KIND_SHM_SETUP)], [fd])
        finally:
            os.close(fd)
        header, _ = parse_frame(receive(self.sock, timeout))
        if header.sequence != sequence or header.result != 0:
            self.close()
            raise ChannelError("the service refused the region (result 0x%08x)" % (header.result & 0xFFFFFFFF))
        view = ctypes.c_char.from_buffer(self.memory)
        self._request_word = ctypes.c_void_p(ctypes.addressof(view) + SHM_REQUEST_WORD)
        del view  # the address stays valid while the mapping does
        self._posted = 0

    def exchange(self, opcode, msg_type, payload=b"", timeout=2.0, **fields):
        """Posts one request (every header field can be overridden, as for
        build_frame) and returns (Header, payload) of its reply."""
        self._posted = (self._posted + 1) & 0xFFFFFFFF or 1
        posted = self._posted
        frame = build_frame(opcode, msg_type, payload, sequence=posted, **fields)
        memory = self.memory
        memory[SHM_REQUEST_SLOT:SHM_REQUEST_SLOT + len(frame)] = frame
        _WORD.pack_into(memory, SHM_REQUEST_LENGTH, len(frame))
        _WORD.pack_into(memory, SHM_REQUEST_WORD, posted)
        _libc.syscall(_SYS_FUTEX, self._request_word, _FUTEX_WAKE, 1, None, None, 0)
        deadline = time.monotonic() + timeout
        while _WORD.unpack_from(memory, SHM_REPLY_WORD)[0] != posted:
            if time.monotonic() > deadline:
                raise ChannelError("no reply in the region within %.1f s" % timeout)
            time.sleep(0.0001)
        length = min(_WORD.unpack_from(memory, SHM_REPLY_LENGTH)[0], MAX_FRAME)
        return parse_frame(bytes(memory[SHM_REPLY_SLOT:SHM_REPLY_SLOT + length]))

    def close(self):
        self.sock.close()
        self.memory.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
