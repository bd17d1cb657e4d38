"""A scripted fake check service, for fault tests only.

It listens where imagecheckd would (the channel's SOCK_SEQPACKET socket),
reads the agent's requests as channel frames (cmi_frame.py) and answers each
with whatever its script says: a well-formed reply, a crafted payload, a
reply after a delay, replies with foreign sequence numbers, a malformed
frame, a hang-up, or nothing at all. The script is any callable taking a
Request and returning one action or a list of them; Table is a
well-behaved script over dicts of records that the crafted ones start from.

    with RogueService(stack.socket, Table(ops={5: op_record_raw(5, 2, b"x")})) as rogue:
        rogue.script = lambda req: Reply(b"", delay=2.0)   # swap at any time
        ...
        rogue.requests                                     # what arrived, in order

Everything runs on one thread with bounded waits; stop() (or leaving the
with block) closes every socket and removes the socket file. Delayed replies
are scheduled, never slept on, so requests that arrive meanwhile are still
served at once, and a reply for a connection that is gone is dropped.
Standard library only.
"""
import bisect
import collections
import os
import select
import socket
import struct
import threading
import time

import cmi_frame
import wire

NOT_FOUND = 0x49430001  # imagecheckd's "no such row"

Request = collections.namedtuple("Request", "opcode msg_type sequence queue payload deadline_ns")


class Reply:
    """One reply datagram: `payload` with `result`, after `delay` seconds.
    `sequence` defaults to the request's; `frame` replaces the whole datagram
    (for malformed frames); other keywords override header fields
    (cmi_frame.build_frame: magic, version, kind, payload_length, ...)."""

    def __init__(self, payload=b"", result=0, delay=0.0, sequence=None, frame=None, **header):
        self.payload, self.result, self.delay = bytes(payload), result, delay
        self.sequence, self.frame, self.header = sequence, frame, header

    def datagram(self, request):
        if self.frame is not None:
            return bytes(self.frame)
        fields = dict(kind=cmi_frame.KIND_REPLY, queue=request.queue, flags1=0, flags2=0, timeout_class=0,
                      priority=0)
        fields.update(self.header)
        sequence = request.sequence if self.sequence is None else self.sequence
        return cmi_frame.build_frame(request.opcode, request.msg_type, self.payload, sequence=sequence,
                                     result=self.result, **fields)


class Close:
    """Hang up on the client instead of answering (after `delay` seconds)."""

    def __init__(self, delay=0.0):
        self.delay = delay


class Silence:
    """Read the request and never answer it."""
    delay = 0.0


def op_record_raw(index, status=2, name=b"", entry_status=4, filler=0, reserved=b"\0\0\0\0"):
    """A 272-byte operation record as a service sends it: index and status
    big-endian, entryStatus little-endian (the host's order), `name` placed
    raw into its 255 bytes (no NUL added when it fills them)."""
    if isinstance(name, str):
        name = name.encode()
    assert len(name) <= 255 and len(reserved) == 4
    return (struct.pack(">Ii", index, status) + name.ljust(255, b"\0") + bytes([filler]) +
            struct.pack("<i", entry_status) + reserved)


def results_record_raw(index, feature, cap, feature_name=b"", cap_text=b"", cap_req=1, descr=b"", detail=b"",
                       gap=b"\0\0", last=b"\0"):
    """A 1296-byte results record with every text placed raw into its field
    (255, 255, 255 and 512 bytes; no NUL added when a text fills its field)
    and the two gap bytes and the last byte as given."""
    def field(text, size):
        text = text.encode() if isinstance(text, str) else text
        assert len(text) <= size
        return text.ljust(size, b"\0")
    record = (struct.pack(">III", index, feature, cap) + field(feature_name, 255) + field(cap_text, 255) + gap +
              struct.pack(">i", cap_req) + field(descr, 255) + field(detail, 512) + last)
    assert len(record) == wire.RESULTS_SIZE
    return record


class Table:
    """A well-behaved service over `ops` {index: 272-byte record},
    `findings` {(index, feature, cap): 1296-byte record} and `summaries`
    {index: 288-byte record}: exact and next reads in key order, NOT_FOUND
    past the end, ADD and DELETE accepted (an ADD is held as InProgress)."""

    def __init__(self, ops=None, findings=None, summaries=None):
        self.ops = dict(ops or {})
        self.findings = dict(findings or {})
        self.summaries = dict(summaries or {})

    @staticmethod
    def _find(rows, key, exact):
        if exact:
            return rows.get(key)
        keys = sorted(rows)
        at = bisect.bisect_right(keys, key)
        return rows[keys[at]] if at < len(keys) else None

    def __call__(self, request):
        p = request.payload
        if request.opcode == wire.OP_CODE and len(p) == wire.OP_SIZE:
            (index,) = struct.unpack_from(">I", p, 0)
            if request.msg_type == wire.MSG_ADD:
                self.ops[index] = op_record_raw(index, 1, p[8:263].split(b"\0", 1)[0],
                                                struct.unpack_from("<i", p, 264)[0])
                return Reply()
            if request.msg_type == wire.MSG_DELETE:
                return Reply(result=0 if self.ops.pop(index, None) else NOT_FOUND)
            row = self._find(self.ops, index, request.msg_type == wire.MSG_GET)
        elif request.opcode == wire.RESULTS_CODE and len(p) == wire.RESULTS_SIZE:
            row = self._find(self.findings, struct.unpack_from(">III", p, 0), request.msg_type == wire.MSG_GET)
        elif request.opcode == wire.SUMMARY_CODE and len(p) == wire.SUMMARY_SIZE and \
                request.msg_type in (wire.MSG_GET, wire.MSG_GETNEXT):
            row = self._find(self.summaries, struct.unpack_from(">I", p, 0)[0], request.msg_type == wire.MSG_GET)
        else:
            row = None
        return Reply(row) if row is not None else Reply(result=NOT_FOUND)


class RogueService:
    """Serves `script` on the Unix SOCK_SEQPACKET socket at `path`."""

    POLL = 0.02      # seconds between checks for stop() when idle
    MAX_CLIENTS = 64  # connections held at once; more are closed at once

    def __init__(self, path, script=None):
        self.path = str(path)
        self.script = script or Table()
        self.requests = []
        self._pending = []  # (due, order, connection, action, request)
        self._order = 0
        self._stop = threading.Event()
        self._thread = None
        self._listener = None
        self._clients = []
        self.error = None  # an exception that ended the loop, if any

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._listener.bind(self.path)
        self._listener.listen(16)
        self._thread = threading.Thread(target=self._run, name="rogue-service", daemon=True)
        self._thread.start()

    def stop(self, timeout=5.0):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout)
        for sock in self._clients + ([self._listener] if self._listener else []):
            sock.close()
        self._clients = []
        self._listener = None
        if os.path.exists(self.path):
            os.unlink(self.path)

    # -- the loop
    def _run(self):
        try:
            while not self._stop.is_set():
                wait = self.POLL
                if self._pending:
                    wait = max(0.0, min(wait, self._pending[0][0] - time.monotonic()))
                readable, _, _ = select.select([self._listener] + self._clients, [], [], wait)
                for sock in readable:
                    if sock is self._listener:
                        self._accept()
                    elif sock in self._clients:
                        self._read(sock)
                self._send_due()
        except Exception as error:  # surfaced by tests through .error
            self.error = error

    def _accept(self):
        conn, _ = self._listener.accept()
        if len(self._clients) >= self.MAX_CLIENTS:
            conn.close()
            return
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        conn.setblocking(False)
        self._clients.append(conn)

    def _drop(self, conn):
        if conn in self._clients:
            self._clients.remove(conn)
        conn.close()

    def _read(self, conn):
        try:
            data = conn.recv(cmi_frame.MAX_FRAME + 1)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if len(data) < cmi_frame.HEADER.size:
            self._drop(conn)
            return
        if cmi_frame.refuse_region_setup(conn, data):
            return  # a scripted service speaks the socket only
        header = cmi_frame.Header._make(cmi_frame.HEADER.unpack_from(data))
        request = Request(header.opcode, header.msg_type, header.sequence, header.queue,
                          bytes(data[cmi_frame.HEADER.size:]), header.deadline_ns)
        self.requests.append(request)
        actions = self.script(request)
        if not isinstance(actions, (list, tuple)):
            actions = [actions]
        now = time.monotonic()
        for action in actions:
            self._order += 1
            bisect.insort(self._pending, (now + action.delay, self._order, conn, action, request),
                          key=lambda item: (item[0], item[1]))

    def _send_due(self):
        now = time.monotonic()
        while self._pending and self._pending[0][0] <= now:
            _, _, conn, action, request = self._pending.pop(0)
            if conn not in self._clients:
                continue  # the client is gone: its late replies go nowhere
            if isinstance(action, Close):
                self._drop(conn)
            elif isinstance(action, Reply):
                try:
                    conn.send(action.datagram(request))
                except OSError:
                    self._drop(conn)  # the agent gave up on this connection
