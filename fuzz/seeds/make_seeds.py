#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful input in the byte layout its harness reads
(the comment at the top of fuzz/targets/<target>_fuzz.cpp): real walks and
SET sequences of the module, request sequences of imagecheckd, the sample
images and catalog, URIs of every kind, settings and frames. Numbers are
big-endian as FuzzInput reads them; fields of wire records are in their wire
order (index, status and the other number words in network order,
entryStatus in host order, little-endian here).

Run /usr/bin/python3 fuzz/seeds/make_seeds.py after changing it or a
harness's layout; the outputs are committed. Files already in a corpus folder
that this script does not write are left alone (curated finds).
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.dirname(HERE)
ROOT = os.path.dirname(FUZZ)
CORPUS = os.path.join(FUZZ, "corpus")

ENTERPRISE = 32473
REG = [1, 3, 6, 1, 4, 1, ENTERPRISE, 9, 99990]


def u8(v):
    return struct.pack(">B", v & 0xFF)


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- wire records (image_check_wire.h) ----------------------------------------

def text_field(text, size):
    raw = text.encode() if isinstance(text, str) else text
    return raw[:size].ljust(size, b"\0")


def op_record(index, status=1, image="", entry_status=0):
    return (struct.pack(">Ii", index, status) + text_field(image, 255) + b"\0" +
            struct.pack("<i", entry_status) + b"\0" * 4)


def results_record(index, feature, cap, feature_name="", cap_text="", cap_req=1, descr="", detail=""):
    return (struct.pack(">III", index, feature, cap) + text_field(feature_name, 255) + text_field(cap_text, 255) +
            b"\0\0" + struct.pack(">i", cap_req) + text_field(descr, 255) + text_field(detail, 512) + b"\0")


assert len(op_record(1)) == 272
assert len(results_record(1, 1, 1)) == 1296

# ---- module reads (op_read, results_read) -------------------------------------

OP_COLUMNS = {"imageName": 0, "status": 1, "entryStatus": 2, "unserved": 3}
RESULTS_COLUMNS = {"featureName": 0, "capText": 1, "capReq": 2, "descr": 3, "unserved": 4}


def read_step(column, exact, prefix, arcs):
    return u8((column << 1) | (1 if exact else 0)) + u8(prefix) + u8(len(arcs)) + b"".join(u32(a) for a in arcs)


def reply_ok(record):
    # result choice 0 (success), length choice 0 (the request's length)
    return u8(0) + u8(0) + record


def reply_short(record, length):
    return u8(0) + u8(1) + u16(length) + record[:length]


def reply_failure(which):
    # 0 no service, 1 timeout, 2 the service's not found, 3 -1; no reply bytes
    return u8(2) + u8(which) + u8(2)


def reply_empty():
    return u8(0) + u8(2)


def op_seeds():
    full = 14
    for name, column in OP_COLUMNS.items():
        # snmpwalk of the column over operations 1 and 3, then past the end.
        walk = (read_step(column, False, full, []) + reply_ok(op_record(1, 2, "/var/lib/vorlan/flash/a.img", 1)) +
                read_step(column, False, full, [1]) + reply_ok(op_record(3, 1, "/var/lib/vorlan/flash/b.img", 4)) +
                read_step(column, False, full, [3]) + reply_failure(2))
        write("op_read", "walk-" + name, walk)
    write("op_read", "get-status",
          read_step(1, True, 14, [5]) + reply_ok(op_record(5, 3, "/x.img", 1)))
    write("op_read", "get-too-long", read_step(1, True, 14, [5, 1]))
    write("op_read", "walk-from-registration", read_step(0, False, 9, []) + reply_ok(op_record(2)))
    write("op_read", "walk-from-before", read_step(2, False, 6, []) + reply_ok(op_record(2)))
    write("op_read", "index-2p31", read_step(1, True, 14, [0x80000005]) + reply_ok(op_record(0x80000005, 2)))
    write("op_read", "short-reply", read_step(0, True, 14, [1]) + reply_short(op_record(1, 2, "/a"), 8))
    write("op_read", "empty-reply", read_step(0, True, 14, [1]) + reply_empty())
    write("op_read", "name-fills-field", read_step(0, True, 14, [1]) + reply_ok(op_record(1, 2, "n" * 255)))
    write("op_read", "long-reply",
          read_step(1, True, 14, [1]) + u8(0) + u8(1) + u16(400) + op_record(1, 2) + b"\xff" * 128)
    write("op_read", "timeout", read_step(1, False, 14, [1]) + reply_failure(1))
    write("op_read", "unserved-column", read_step(3, True, 14, [1]) + reply_ok(op_record(1)))


def name_lookup(name):
    raw = name.encode()
    return u8(1) + u16(len(raw)) + raw


def results_seeds():
    rows = [
        results_record(1, 1001, 2, "ospf", "bfd", 2, "Image lacks capability bfd of ospf",
                       "After the upgrade ospf runs without bfd and behaves differently; nothing to disable"),
        results_record(1, 1005, 1, "telemetry", "gnmi-dial-in", 1, "Image lacks feature telemetry",
                       "Disable gnmi-dial-in of telemetry before the upgrade: the image does not provide telemetry"),
    ]
    for name, column in RESULTS_COLUMNS.items():
        walk = read_step(column, False, 14, []) + reply_ok(rows[0])
        if name == "featureName":
            walk += name_lookup("ospf")
        walk += read_step(column, False, 14, [1, 1001, 2]) + reply_ok(rows[1])
        if name == "featureName":
            walk += u8(0)  # unknown service: the reply's name stays
        walk += read_step(column, False, 14, [1, 1005, 1]) + reply_failure(2)
        write("results_read", "walk-" + name, walk)
    write("results_read", "get-descr", read_step(3, True, 14, [1, 1001, 2]) + reply_ok(rows[0]))
    write("results_read", "get-two-arcs", read_step(3, True, 14, [1, 1001]))
    write("results_read", "next-one-arc", read_step(2, False, 14, [1]) + reply_ok(rows[1]))
    write("results_read", "texts-fill-fields",
          read_step(3, True, 14, [1, 2, 3]) +
          reply_ok(results_record(1, 2, 3, "f" * 255, "c" * 255, 1, "d" * 255, "e" * 512)))
    write("results_read", "percent-in-texts",
          read_step(3, True, 14, [1, 2, 3]) + reply_ok(results_record(1, 2, 3, "%s", "%n", 1, "100%", "%x%s%d")))
    write("results_read", "long-service-name",
          read_step(0, True, 14, [1, 2, 3]) + reply_ok(rows[0]) + name_lookup("s" * 399))
    write("results_read", "service-name-unset", read_step(0, True, 14, [1, 2, 3]) + reply_ok(rows[0]) + u8(2))
    write("results_read", "short-reply", read_step(1, True, 14, [1, 2, 3]) + reply_short(rows[0], 20))
    write("results_read", "index-max",
          read_step(2, False, 14, [0xFFFFFFFF, 0xFFFFFFFF]) + reply_ok(results_record(0xFFFFFFFF, 0xFFFFFFFF, 7)))


# ---- module writes (row_writes) ----------------------------------------------

RESERVE1, RESERVE2, ACTION, COMMIT, FREE, UNDO = range(6)
STATUS, NAME = 0, 1
T_INT, T_STR, T_OWN, T_RAW = range(4)
# index choices: 0-5 {0, 1, 2, 7, 2^31, 2^32-1}
IDX = {0: 0, 1: 1, 2: 2, 7: 3, 0x80000000: 4, 0xFFFFFFFF: 5}
ACTIVE, NOT_IN_SERVICE, NOT_READY, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY = range(1, 7)


CLOCK_0, CLOCK_1MS, CLOCK_HALF, CLOCK_AGE = range(4)  # the store's clock moves 0, 1, 500, 1000 ms first


def write_step(handler, phase, index, value, type_choice=T_OWN, oid_shape=0, service_row=False, after=b"",
               extra_arc=42, clock=CLOCK_0):
    """value: ('long', v) | ('int', v) | ('raw', bytes) | ('wide', v). OID shape 3 puts extra_arc between the
    column and the index."""
    kind, v = value
    if kind == "long":
        encoded = u8(0) + u8(v)
    elif kind == "int":
        encoded = u8(1) + u8(v)
    elif kind == "raw":
        encoded = u8(2) + u16(len(v)) + v
    else:
        encoded = u8(3) + u64(v)
    shape = u8(oid_shape) + (u32(extra_arc) if oid_shape == 3 else b"")
    return (u8(handler | (phase << 1) | (clock << 4)) + u8(type_choice) + u8(IDX[index]) + shape + encoded +
            u8(1 if service_row else 0) + after)


def status(phase, index, v, **kw):
    return write_step(STATUS, phase, index, ("long", v), **kw)


def name(phase, index, uri, **kw):
    return write_step(NAME, phase, index, ("raw", uri.encode()), **kw)


CHANNEL_OK = u8(0)
CHANNEL_FAIL = u8(2) + u8(0)
URI_ECHO = u8(0)
URI_FAIL = u8(1) + u8(7)


def pdu(varbinds, phases, after=None):
    """One SET of several varbinds: each phase over every varbind, in order."""
    out = b""
    after = after or {}
    for phase in phases:
        for i, (make, args) in enumerate(varbinds):
            out += make(phase, *args, after=after.get((phase, i), b""))
    return out


def row_writes_seeds():
    create = [(status, (1, CREATE_AND_WAIT)), (name, (1, "flash:images/a.img"))]
    seq = pdu(create, [RESERVE1, RESERVE2, ACTION, COMMIT], after={(RESERVE2, 1): URI_ECHO})
    seq += pdu([(status, (1, ACTIVE))], [RESERVE1, RESERVE2, ACTION, COMMIT], after={(ACTION, 0): CHANNEL_OK})
    seq += pdu([(status, (1, DESTROY))], [RESERVE1, RESERVE2, ACTION, COMMIT], after={(ACTION, 0): CHANNEL_OK})
    write("row_writes", "create-wait-name-activate-destroy", seq)

    go = [(name, (7, "bootflash:b.img")), (status, (7, CREATE_AND_GO))]
    write("row_writes", "create-and-go-fails-undo",
          pdu(go, [RESERVE1, RESERVE2, ACTION, UNDO],
              after={(RESERVE2, 0): URI_ECHO, (ACTION, 1): CHANNEL_FAIL}))
    # a SET whose other variable fails in ACTION: UNDO withdraws the accepted ADD
    withdrawn = [(name, (7, "bootflash:b.img")), (status, (7, CREATE_AND_GO)), (status, (2, ACTIVE))]
    write("row_writes", "create-and-go-withdrawn-by-undo",
          pdu(withdrawn, [RESERVE1, RESERVE2, ACTION, UNDO],
              after={(RESERVE2, 0): URI_ECHO, (ACTION, 1): CHANNEL_OK, (ACTION, 2): CHANNEL_FAIL,
                     (UNDO, 1): CHANNEL_OK}))
    write("row_writes", "create-and-go-on-service-row",
          status(RESERVE1, 2, CREATE_AND_GO, service_row=True) + status(FREE, 2, CREATE_AND_GO))
    write("row_writes", "name-without-row",
          name(RESERVE1, 2, "flash:x.img") + name(RESERVE2, 2, "flash:x.img") + name(FREE, 2, "flash:x.img"))
    write("row_writes", "name-conversion-fails",
          status(RESERVE1, 1, CREATE_AND_WAIT) + name(RESERVE2, 1, "http://x/y", after=URI_FAIL) +
          status(FREE, 1, CREATE_AND_WAIT))
    write("row_writes", "name-path-fills-buffer",
          status(RESERVE1, 1, CREATE_AND_WAIT) + name(RESERVE2, 1, "flash:a", after=u8(3)) +
          name(RESERVE2, 1, "flash:a", after=u8(2) + u16(254) + b"p" * 254) + status(UNDO, 1, CREATE_AND_WAIT))
    write("row_writes", "wrong-types-and-lengths",
          write_step(STATUS, RESERVE1, 1, ("long", ACTIVE), type_choice=T_STR) +
          write_step(STATUS, RESERVE1, 1, ("raw", b"\x01\x00"), type_choice=T_INT) +
          write_step(STATUS, RESERVE1, 1, ("int", CREATE_AND_WAIT), type_choice=T_INT) +
          write_step(STATUS, RESERVE1, 2, ("wide", (1 << 32) + 1), type_choice=T_INT) +
          write_step(NAME, RESERVE1, 1, ("raw", b"u" * 256)) +
          write_step(NAME, RESERVE1, 1, ("long", 5), type_choice=T_INT) +
          status(FREE, 1, CREATE_AND_WAIT))
    write("row_writes", "values-out-of-range",
          status(RESERVE1, 1, 0) + status(RESERVE1, 1, NOT_READY) + status(RESERVE1, 1, 7) +
          status(RESERVE1, 1, -1 & 0xFF))
    write("row_writes", "destroy-missing-and-not-in-service",
          status(RESERVE1, 1, DESTROY) + status(ACTION, 1, DESTROY) +
          status(RESERVE1, 2, CREATE_AND_WAIT) + status(RESERVE1, 2, NOT_IN_SERVICE) +
          status(ACTION, 2, NOT_IN_SERVICE) + status(COMMIT, 2, NOT_IN_SERVICE) + status(UNDO, 2, NOT_IN_SERVICE))
    write("row_writes", "odd-oids",
          status(RESERVE1, 0, CREATE_AND_WAIT, oid_shape=2) + name(RESERVE2, 0, "flash:z", oid_shape=2, after=URI_ECHO) +
          status(RESERVE1, 0xFFFFFFFF, CREATE_AND_WAIT, oid_shape=1) +
          status(RESERVE1, 0x80000000, CREATE_AND_WAIT, oid_shape=3) +
          status(ACTION, 0x80000000, ACTIVE, oid_shape=3, after=CHANNEL_OK))
    # the store holds 4 rows: the fifth create is refused for room, and a
    # destroy of a held row does not need room
    five = b"".join(status(RESERVE1, i, CREATE_AND_WAIT) for i in (0, 1, 2, 7, 0x80000000))
    write("row_writes", "store-full", five + status(RESERVE1, 1, DESTROY) + status(FREE, 0x80000000, CREATE_AND_WAIT))
    # a waiting row with its name, an activated row and a destroyed one; then
    # half the age, a name write (no restart), and the rest of the age
    aged = pdu(create, [RESERVE1, RESERVE2, ACTION, COMMIT], after={(RESERVE2, 1): URI_ECHO})
    aged += pdu([(status, (2, CREATE_AND_GO))], [RESERVE1, RESERVE2, ACTION, COMMIT], after={(ACTION, 0): CHANNEL_OK})
    aged += pdu([(status, (7, ACTIVE))], [RESERVE1, RESERVE2, ACTION, COMMIT], after={(ACTION, 0): CHANNEL_OK})
    aged += pdu([(status, (7, DESTROY))], [RESERVE1, RESERVE2, ACTION, COMMIT], after={(ACTION, 0): CHANNEL_OK})
    aged += name(RESERVE2, 1, "flash:images/b.img", after=URI_ECHO, clock=CLOCK_HALF)
    aged += name(RESERVE2, 1, "flash:images/c.img", after=URI_ECHO, clock=CLOCK_HALF)
    aged += status(RESERVE1, 7, CREATE_AND_WAIT, clock=CLOCK_AGE) + status(RESERVE1, 2, DESTROY)
    write("row_writes", "rows-age-out", aged)
    write("row_writes", "phases-out-of-order",
          status(ACTION, 1, ACTIVE) + status(COMMIT, 1, ACTIVE) + status(6, 1, ACTIVE) + status(7, 1, ACTIVE) +
          name(ACTION, 1, "flash:a") + name(6, 1, "flash:a"))


# ---- imagecheckd requests (request_handler) -------------------------------------

def ix(v):
    return u8({0: 0, 1: 1, 2: 2, 3: 3, 0x80000000: 4, 0xFFFFFFFF: 5}[v]) if v in (0, 1, 2, 3, 0x80000000, 0xFFFFFFFF) \
        else u8(7) + u32(v)


GET, GETNEXT, ADD, DELETE = 1, 2, 3, 4


def op_req(msg_type, index, image="", entry_status=CREATE_AND_GO):
    raw = image.encode()
    return (u8(0) + u8(0) + u8(msg_type) + u8(0) + ix(index) + u32(0) + u8(len(raw)) + raw +
            struct.pack(">i", entry_status))


def res_req(msg_type, index, feature, cap):
    return u8(0) + u8(1) + u8(msg_type) + u8(0) + ix(index) + ix(feature) + ix(cap)


def raw_req(opcode_choice, msg_type, payload, opcode=None):
    out = u8(0) + u8(opcode_choice)
    if opcode_choice == 2:
        out += u32(opcode)
    return out + u8(msg_type) + u8(6) + u16(len(payload)) + payload


TAKE = u8(5)


def text(s):
    raw = s.encode() if isinstance(s, str) else s
    return u16(len(raw)) + raw


LACKING_CAPABILITY, LACKING_FEATURE, CHECK_FAILED = 1, 2, 3


def finding(feature, cap, req, feature_name, cap_name, kind=LACKING_CAPABILITY):
    return ix(feature) + ix(cap) + u8(req) + u8(kind) + text(feature_name) + text(cap_name)


def publish(which, status, findings, failure=""):
    return u8(6) + u8(which) + u8(status) + text(failure) + u8(len(findings)) + b"".join(findings)


def sum_req(msg_type, index, fill=0):
    return u8(0) + u8(3) + u8(msg_type) + u8(0) + ix(index) + u8(fill)


def request_handler_seeds():
    f1 = finding(1001, 2, 2, "ospf", "bfd")
    f2 = finding(1005, 1, 1, "telemetry", "gnmi-dial-in", LACKING_FEATURE)
    long_utf8 = finding(3, 3, 1, "é" * 200, "日本" * 60)
    write("request_handler", "add-read-publish-walk-delete",
          op_req(ADD, 1, "/var/lib/vorlan/flash/a.img") + op_req(ADD, 2, "/b.img") + op_req(GET, 1) +
          op_req(GETNEXT, 0) + op_req(GETNEXT, 1) + op_req(GETNEXT, 2) + TAKE +
          publish(0, 3, [f2, f1, long_utf8]) + res_req(GETNEXT, 0, 0, 0) + res_req(GETNEXT, 1, 3, 3) +
          res_req(GETNEXT, 1, 1001, 2) + res_req(GET, 1, 1005, 1) + res_req(GETNEXT, 1, 1005, 1) +
          op_req(GET, 1) + op_req(DELETE, 1) + op_req(GET, 1) + res_req(GETNEXT, 0, 0, 0) + op_req(DELETE, 1))
    write("request_handler", "bounds",
          op_req(ADD, 1) + op_req(ADD, 2) + op_req(ADD, 3) + op_req(ADD, 0x80000000) + op_req(ADD, 0xFFFFFFFF) +
          op_req(ADD, 0) + op_req(ADD, 1) + op_req(GETNEXT, 0xFFFFFFFF) + op_req(GETNEXT, 3) +
          TAKE + TAKE + TAKE + TAKE + TAKE +
          publish(0, 3, [finding(i, j, 1, "f", "c") for i in (1, 2) for j in (1, 2, 3, 4, 5)]) +
          res_req(GETNEXT, 0, 0, 0) + res_req(GETNEXT, 1, 2, 2))
    write("request_handler", "refusals",
          raw_req(2, GET, op_record(1), opcode=7979) + raw_req(0, 0, op_record(1)) + raw_req(0, 5, op_record(1)) +
          raw_req(0, GET, op_record(1)[:271]) + raw_req(0, GET, b"") + raw_req(0, GET, results_record(1, 1, 1)) +
          raw_req(1, ADD, results_record(1, 1, 1)) + raw_req(1, GET, op_record(1)) +
          u8(0) + u8(0) + u8(GET) + u8(7))
    write("request_handler", "stale-outcome",
          op_req(ADD, 2, "/a") + TAKE + op_req(DELETE, 2) + op_req(ADD, 2, "/b") +
          publish(0, 4, [finding(1, 1, 3, "imagecheckd", "image", CHECK_FAILED)], "gone") + TAKE +
          publish(1, 2, []) + op_req(GET, 2) + publish(1, 3, [f1]) + res_req(GET, 2, 1001, 2))
    write("request_handler", "names-and-nuls",
          op_req(ADD, 1, "n" * 255) + op_req(ADD, 2, "a\0b") + op_req(ADD, 3, "é" * 127 + "x") + op_req(GET, 1) +
          op_req(GET, 2) + op_req(GETNEXT, 2) + TAKE +
          publish(0, 3, [finding(1, 1, 1, b"a\0b", b"\xff\xfe")], b"\xc3\xe2\x82") + res_req(GET, 1, 1, 1))

    # Summaries through a check's life: in progress, incompatible (strict
    # and loose), failed with a reason longer than its field, and refused
    # types and lengths; the rest of each request is filled with garbage.
    write("request_handler", "summary",
          op_req(ADD, 1, "/a.img") + op_req(ADD, 2, "/b.img") + op_req(ADD, 0xFFFFFFFF, "/c.img") +
          sum_req(GET, 1, 0xA5) + sum_req(GETNEXT, 0) + TAKE + TAKE + TAKE +
          publish(0, 3, [f1, f2, finding(1005, 2, 1, "telemetry", "grpc")]) +
          publish(1, 4, [finding(1, 1, 3, "imagecheckd", "image", CHECK_FAILED)], "é" * 200) +
          publish(2, 2, []) +
          sum_req(GET, 1) + sum_req(GETNEXT, 1, 0xFF) + sum_req(GETNEXT, 2) + sum_req(GETNEXT, 0xFFFFFFFF) +
          sum_req(GET, 3) + sum_req(ADD, 1) + sum_req(DELETE, 2) + sum_req(5, 1) +
          raw_req(3, GET, op_record(1)) + raw_req(3, GETNEXT, b"\0" * 287) + raw_req(3, ADD, b"") +
          op_req(DELETE, 1) + sum_req(GET, 1) + sum_req(GETNEXT, 0) + op_req(ADD, 1, "/again") + sum_req(GET, 1))


# ---- images and catalogs (image_manifest, catalog, check_image) -----------------

def image(manifest, version=1, length=None, payload=b""):
    body = manifest.encode() if isinstance(manifest, str) else manifest
    return b"VIMG" + u32(version) + u32(len(body) if length is None else length) + body + payload


def samples(name):
    with open(os.path.join(ROOT, "samples", name), "rb") as f:
        return f.read()


def engine_seeds():
    for img in ("compatible.img", "incompatible.img", "malformed.img"):
        write("image_manifest", "sample-" + img, samples("images/" + img))
    small = '{"image":{"name":"vorlan-os","version":"9.4.0"},"features":[{"name":"ospf","capabilities":["bfd"]}]}'
    write("image_manifest", "small", image(small))
    write("image_manifest", "header-only", image(b""))
    write("image_manifest", "short", b"VIMG\0\0")
    write("image_manifest", "version-2", image(small, version=2))
    write("image_manifest", "length-past-end", image(small, length=len(small) + 10))
    write("image_manifest", "length-over-limit", image(small, length=(1 << 20) + 1))
    write("image_manifest", "with-payload", image(small, payload=b"\x7fELF" + b"\0" * 32))
    write("image_manifest", "escapes",
          image('{"image":{"name":"\\u00e9\\ud83d\\ude00","version":"1"},"features":[{"name":"a\\/b",'
                '"capabilities":["\\u0041"]}]}'))
    write("image_manifest", "lone-surrogate",
          image('{"image":{"name":"\\ud800","version":"1"},"features":[]}'))
    write("image_manifest", "deep", image('{"image":{"name":"a","version":"1"},"features":[[[[[[[[[]]]]]]]]]}'))
    write("image_manifest", "repeated-member",
          image('{"image":{"name":"a","name":"b","version":"1"},"features":[]}'))
    write("image_manifest", "repeated-feature",
          image('{"image":{"name":"a","version":"1"},"features":[{"name":"x","capabilities":[]},'
                '{"name":"x","capabilities":[]}]}'))
    write("image_manifest", "name-128",
          image('{"image":{"name":"%s","version":"1"},"features":[{"name":"%s","capabilities":["%s"]}]}'
                % ("a" * 128, "é" * 64, "c" * 129)))

    write("catalog", "sample", samples("catalog.json"))
    cat = ('{"catalogFormat":1,"features":[{"featureIndex":%s,"name":"ospf","capabilities":'
           '[{"capIndex":%s,"name":"bfd","requirement":"%s"}]}]}')
    write("catalog", "small", (cat % ("1001", "1", "strict")).encode())
    write("catalog", "index-1", (cat % ("1", "1", "loose")).encode())
    write("catalog", "index-too-big", (cat % ("4294967296", "1", "loose")).encode())
    write("catalog", "index-float", (cat % ("1001.0", "1e0", "loose")).encode())
    write("catalog", "cap-0", (cat % ("1001", "0", "loose")).encode())
    write("catalog", "requirement-hard", (cat % ("1001", "1", "hard")).encode())
    write("catalog", "repeated-index",
          b'{"catalogFormat":1,"features":[{"featureIndex":2,"name":"a","capabilities":[]},'
          b'{"featureIndex":2,"name":"b","capabilities":[]}]}')
    write("catalog", "repeated-cap",
          b'{"catalogFormat":1,"features":[{"featureIndex":2,"name":"a","capabilities":['
          b'{"capIndex":1,"name":"x","requirement":"strict"},{"capIndex":1,"name":"y","requirement":"loose"}]}]}')
    write("catalog", "format-2", b'{"catalogFormat":2,"features":[]}')
    write("catalog", "extra-member", b'{"catalogFormat":1,"features":[],"x":0}')
    write("catalog", "not-object", b'[1,2,3]')

    # check_image: u8 0 (sample catalog) or 1 (a catalog built from the input), then the image.
    for img in ("compatible.img", "incompatible.img", "malformed.img"):
        write("check_image", "sample-" + img, u8(0) + samples("images/" + img))
    write("check_image", "empty-image", u8(0))

    def feature(index, name, caps):
        raw = name.encode() if isinstance(name, str) else name
        out = u32(index) + u8(len(raw)) + raw + u8(len(caps))
        for cap_index, cap_name, loose in caps:
            c = cap_name.encode() if isinstance(cap_name, str) else cap_name
            out += u32(cap_index) + u8(len(c)) + c + u8(1 if loose else 0)
        return out

    long_feature = "é" * 64   # 128 bytes
    long_cap = "日" * 42       # 126 bytes
    hand = (u8(1) + u8(3) +
            feature(1001, "ospf", [(1, "bfd", True), (2, "graceful-restart", False)]) +
            feature(2000, long_feature, [(1, long_cap, False), (2, long_cap + "x", True)]) +
            feature(3000, b"\xff\xfe bad", [(1, b"\x01ctl", False), (1, "dup-key", True)]))
    provided = ('{"image":{"name":"v","version":"1"},"features":[{"name":"ospf","capabilities":["bfd"]},'
                '{"name":"%s","capabilities":["%s"]}]}' % (long_feature, long_cap))
    write("check_image", "hand-catalog-long-names", hand + image(provided))
    write("check_image", "hand-catalog-bad-image", hand + image("{"))


# ---- URIs (uri_path) ------------------------------------------------------------

def uri_seeds():
    uris = {
        "flash-relative": "flash:images/a.img",
        "flash-absolute": "flash:/images/a.img",
        "flash-empty-authority": "flash:///images/sub/new.img",
        "upper-scheme": "FLASH:images/a.img",
        "bootflash": "bootflash:b.img",
        "usb-not-mounted": "usb:a.img",
        "relative-root": "rel:a.img",
        "nested-root": "nest:x.img",
        "file-in-root": "file://@ROOT@/flash/images/a.img",
        "file-single-slash": "file:@ROOT@/flash/nested/x.img",
        "file-root-named-file": "file://@ROOT@/fileroot/x.img",
        "file-outside": "file:///etc/passwd",
        "file-host": "file://host/x",
        "link-in": "flash:link-in/a.img",
        "link-abs-in": "flash:link-abs-in/new.img",
        "link-out": "flash:link-out/x.img",
        "dangling": "flash:dangling",
        "loop": "flash:loop-a/x",
        "not-a-folder": "flash:images/a.img/x",
        "dot-dot": "flash:images/../a.img",
        "encoded-dot": "flash:%2e%2e/x",
        "encoded-slash": "flash:a%2Fb",
        "escapes": "flash:a%20b%C3%A9",
        "bad-escape": "flash:a%4",
        "control": "flash:a\tb",
        "query": "flash:a?b",
        "backslash": "flash:a\\b",
        "empty-segment": "flash:a//b",
        "trailing-slash": "flash:a/",
        "http": "http://host/a.img",
        "no-scheme": "images/a.img",
        "long-segment": "flash:" + "s" * 256,
    }
    for name, uri in uris.items():
        write("uri_path", name, u8(3) + u8(0) + uri.encode())
    write("uri_path", "buffer-too-small", u8(2) + u8(0) + b"flash:images/a.img")
    write("uri_path", "buffer-zero", u8(0) + u8(0) + b"flash:a")
    write("uri_path", "flags", u8(3) + u8(0xFF) + b"flash:a")
    write("uri_path", "uri-over-limit", u8(5) + u8(0) + b"flash:" + b"a/" * 2100)
    write("uri_path", "exact-fit", u8(6) + u16(64) + u8(0) + b"flash:" + b"q" * 40)


# ---- settings and config (platform_settings, daemon_config) ----------------------

def settings_seeds():
    write("platform_settings", "trace",
          b"# trace\ntrace.history.file = /run/vorlan/trace-history\ntrace.history.levels = 100, 101\n"
          b"trace.history.classes = 0x730000\ntrace.debug.levels = none\n")
    write("platform_settings", "channel", b"channel.socket=/run/vorlan/imagecheckd.sock\r\nchannel.peer_uids = *\n")
    write("platform_settings", "bad-lines", b"Bad Key = 1\nno equals\n = empty key\nok = \n" + b"x" * 1100 + b"\n")
    write("platform_settings", "number-lists", b"a = 0x10,7 , 4294967295\nb = all\nc = 4294967296\nd = 1,,2\n")
    write("daemon_config", "all-keys",
          u8(0) + b"catalog = /etc/vorlan/imagecheckd/catalog.json\nmax_operations = 4096\nworkers = 2\n"
          b"max_findings = 10000\nmax_clients = 32\n")
    write("daemon_config", "out-of-range", u8(0) + b"workers = 65\n")
    write("daemon_config", "unknown-key", u8(0) + b"worker = 2\n")
    write("daemon_config", "not-decimal", u8(0) + b"max_clients = 0x10\n")
    write("daemon_config", "command-line", u8(1) + b"--config\0/tmp/x.conf\0--socket\0/run/x.sock\0--foreground")
    write("daemon_config", "command-line-missing-value", u8(1) + b"--socket")
    write("daemon_config", "command-line-help", u8(1) + b"--help\0-h\0--bogus")


# ---- channel frames (channel_server) --------------------------------------------

def frame(kind=1, opcode=7977, msg_type=1, sequence=42, payload=b"", length=None, magic=0x31494D43, version=2,
          header_size=None, deadline=0):
    """A frame of the channel (host order, little-endian here); version 1 in
    its old 52-byte layout."""
    n = len(payload) if length is None else length
    if header_size is None:
        header_size = 52 if version == 1 else 64
    common = struct.pack("<IHHHHIIIIiIIIII", magic, version, header_size, kind, 0, opcode, msg_type, sequence,
                         0x5151, 0, n, 0, 0, 956, 5)
    if version == 1:
        return common + payload
    return common + struct.pack("<IQ", 0, deadline) + payload


# Deadline choices of the harness: as given, ahead (10 s + ms), passed (now - ms), zero.
AS_GIVEN, AHEAD, PASSED, ZERO = 0, 1, 2, 3


def channel_input(shape, reply, frame_bytes, deadline=AHEAD, ms=0):
    return u8(shape) + u8(reply) + u8(deadline) + u16(ms) + frame_bytes


def channel_seeds():
    write("channel_server", "op-request", channel_input(0, 0, frame(payload=op_record(1))))
    write("channel_server", "results-request-padded", channel_input(3, 0, frame(opcode=7978, length=1296)))
    write("channel_server", "largest-padded", channel_input(3, 0, frame(length=65536)))
    write("channel_server", "oversized-reply", channel_input(0, 1, frame(payload=b"abc")))
    write("channel_server", "truncated-datagram", channel_input(2, 0, frame(length=65536)))
    write("channel_server", "bad-magic", channel_input(0, 0, frame(magic=0x31494D44)))
    write("channel_server", "bad-version", channel_input(0, 0, frame(version=3)))
    write("channel_server", "old-version", channel_input(0, 0, frame(version=1, payload=op_record(1))))
    write("channel_server", "bad-header-size", channel_input(0, 0, frame(header_size=48)))
    write("channel_server", "reply-kind", channel_input(0, 0, frame(kind=2)))
    write("channel_server", "length-mismatch", channel_input(0, 0, frame(payload=b"abcd", length=3)))
    write("channel_server", "too-large", channel_input(0, 0, frame(length=65537)))
    write("channel_server", "short", channel_input(0, 0, frame()[:20]))
    write("channel_server", "header-cut-before-deadline", channel_input(0, 0, frame()[:60]))
    write("channel_server", "deadline-passed", channel_input(0, 0, frame(payload=op_record(1)), PASSED, 5))
    write("channel_server", "deadline-zero", channel_input(0, 0, frame(payload=op_record(1)), ZERO))
    write("channel_server", "deadline-beyond-any-bound", channel_input(0, 0, frame(payload=b"x"), AHEAD, 60000))
    write("channel_server", "deadline-raw", channel_input(0, 0, frame(payload=b"x", deadline=1 << 62), AS_GIVEN))
    write("channel_server", "empty", u8(0) + u8(0))
    write("channel_server", "region-setup", channel_input(0, 0, frame(kind=3)))


# ---- shared-region requests (channel_region) ---------------------------------------

def region_input(frame_bytes, length_choice=0, length=0, offset=0, word=None, service=0, deadline=AHEAD, ms=0):
    return (u8(length_choice) + u32(length) + u8(offset & 0xff) + u8(0 if word is None else 1) +
            u32(word or 0) + u8(service) + u8(deadline) + u16(ms) + frame_bytes)


def region_seeds():
    op = frame(payload=op_record(1))
    write("channel_region", "op-request", region_input(op))
    write("channel_region", "unanswered", region_input(op, service=1))
    write("channel_region", "oversized-answer", region_input(op, service=2))
    write("channel_region", "rewritten-during-service", region_input(op, service=4))
    write("channel_region", "length-beyond-any-frame", region_input(op, length_choice=1, length=0xffffffff))
    write("channel_region", "length-short-by-one", region_input(op, length_choice=2, offset=-1))
    write("channel_region", "length-long-by-one", region_input(op, length_choice=2, offset=1))
    write("channel_region", "other-word-posted", region_input(op, word=43))
    write("channel_region", "deadline-passed", region_input(op, deadline=PASSED, ms=5))
    write("channel_region", "deadline-zero", region_input(op, deadline=ZERO))
    write("channel_region", "old-version", region_input(frame(version=1, payload=op_record(1))))
    write("channel_region", "bad-magic", region_input(frame(magic=0x31494D44)))
    write("channel_region", "short", region_input(op, length_choice=1, length=20))
    write("channel_region", "largest", region_input(frame(length=65536) + b"\0" * 65536))


# ---- event history (history) ------------------------------------------------------

def history_seeds():
    header = (b"VLNHIST1" + struct.pack("<IIIIQ", 2, 64, 1064, 2, 3) + struct.pack("<IIQ", 0, 256, 1) +
              b"\0" * 16)
    table = b"\0" * (256 * 256)
    write("history", "raw-two-empty-slots", u8(0) + header + table + b"\0" * (2 * 1064))
    write("history", "raw-slot-count-too-big", u8(0) + header[:20] + struct.pack("<I", 1000) + header[24:] +
          table + b"\0" * 1064)
    write("history", "raw-header-only", u8(0) + header)

    def record(cls, payload):
        return u8(0) + u32(cls) + u16(len(payload)) + payload

    def line(format_number, a, b, text):
        return u8(1 | format_number << 1) + u32(a) + u32(b) + u16(len(text)) + text

    module_line = struct.pack("<I", 101) + b"Entering get_vorlanImageCheckOpTable\n\0"
    write("history", "ring-module-records",
          u8(1) + u8(1) + u8(3) + record(0x730000, module_line) + record(0x730000, b"\x00\x01\x02\xff") +
          record(7, b"x" * 1200) + u8(0))
    write("history", "ring-wraps", u8(1) + u8(0) + u8(5) + b"".join(record(i, bytes([i]) * i) for i in range(5)) +
          u8(0))
    write("history", "ring-damaged", u8(1) + u8(2) + u8(2) + record(1, b"abc") + record(2, b"def") + u8(2) +
          u32(64 + 65536 + 20) + u8(0x10) + u32(64 + 65536 + 1064 + 40) + u8(1))
    write("history", "ring-lines-with-formats",
          u8(1) + u8(3) + u8(4) + line(0, 7, 3, b"set_vorlanImageCheckEntryStatus") + line(1, -5 & 0xffffffff, 255,
          b"abcdef") + line(3, 1, 2, b"y" * 600) + record(5, b"raw") + u8(0))
    write("history", "ring-format-table-damaged",
          u8(1) + u8(3) + u8(2) + line(0, 7, 3, b"name") + line(2, 300, 70000, b"x") + u8(1) +
          u32(64 + 8 + 2) + u8(0x20))


# ---- the imagecheck command (imagecheck_output, imagecheck_command) ----------------

def imagecheck_seeds():
    def t(s):
        raw = s.encode() if isinstance(s, str) else s
        return u16(len(raw)) + raw

    def report(width, index, status, uri, path, findings):
        out = u8(width) + u32(index) + u32(status) + t(uri) + t(path) + u8(len(findings))
        for f_index, c_index, req, name, cap, descr in findings:
            out += u32(f_index) + u32(c_index) + u32(req) + t(name) + t(cap) + t(descr)
        return out

    sample = [(1001, 2, 2, "ospf", "bfd", "Image lacks capability bfd of ospf"),
              (1005, 1, 1, "telemetry", "gnmi-dial-in", "Image lacks feature telemetry")]
    write("imagecheck_output", "incompatible",
          report(100, 3, 3, "flash:images/a.img", "/var/lib/vorlan/flash/images/a.img", sample))
    write("imagecheck_output", "narrow", report(10, 1, 2, "", "/p", sample))
    write("imagecheck_output", "hostile-texts",
          report(80, 0xFFFFFFFF, 0xFFFFFFFF, "\x1b[2J\"quote\"\\", b"\xff\xfe\x00\x01",
                 [(0, 0, 0xFFFFFFFF, b"\xc3", "\u2028\t\r\n", "x" * 500 + " " + "word " * 20)]))
    write("imagecheck_output", "utf8", report(60, 7, 4, "flash:é", "日本/€", [(1, 1, 3, "é" * 100, "😀", "ü ö ä")]))
    # C1 controls (CSI U+009B, NEL U+0085) and DEL amid UTF-8; wide characters to wrap
    write("imagecheck_output", "c1-controls-wide",
          report(1, 9, 3, "flash:\u009b2J\x7f", "/\u0085p", [(2, 2, 1, "\u65e5" * 30, "z\u00fcrich\u009b",
                                                                "\u8a9e\u8a9e \u8a9e" * 20)]))

    def words(*ws):
        return b"\0".join(w.encode() for w in ws)

    write("imagecheck_command", "check", u8(0) + words("check", "flash:images/a.img", "--keep", "--json",
                                                      "--timeout", "30"))
    write("imagecheck_command", "check-timeout-eq", u8(0) + words("check", "--timeout=0.5", "--", "-odd.img"))
    write("imagecheck_command", "check-bad-timeout", u8(0) + words("check", "a", "--timeout", "86401"))
    write("imagecheck_command", "show", u8(0) + words("show", "4294967295", "--json"))
    write("imagecheck_command", "delete-zero", u8(0) + words("delete", "0"))
    write("imagecheck_command", "list-operand", u8(0) + words("list", "x"))
    write("imagecheck_command", "options", u8(1) + words("-v3", "-u", "admin", "-l", "authPriv", "-D", "ALL",
                                                        "127.0.0.1", "check", "x"))
    write("imagecheck_command", "options-help", u8(1) + words("-h", "--help", "-Cx"))


def inventory_seeds():
    def groups(*names):
        return u8(len(names)) + b"".join(u8(len(n)) + n.encode() for n in names)

    write("imagecheck_inventory", "plain", u8(0) + groups() +
          b"# agents\n\nudp:10.0.0.1:1161 -v3 -u 'ops team'\nr2\nr3 -c \"a b\"\n")
    write("imagecheck_inventory", "ansible-list", u8(1) + groups("site") +
          b'{"_meta": {"hostvars": {"c1": {"ansible_host": "10.0.0.1", "snmp_port": 1161},'
          b' "e1": {"imagecheck_agent": "udp:10.0.0.3:2000", "imagecheck_snmp_options": "-c x"},'
          b' "v1": {"imagecheck_snmp_options": {"__ansible_vault": "$ANSIBLE_VAULT;1.1;AES256"}}}},'
          b' "all": {"children": ["ungrouped", "site", "empty"]}, "ungrouped": {"hosts": ["lone"]},'
          b' "site": {"children": ["core", "edge"]}, "core": {"hosts": ["c1", "r2;x"]}, "edge": {"hosts": ["e1", "c1"]}}')


def main():
    op_seeds()
    results_seeds()
    row_writes_seeds()
    request_handler_seeds()
    engine_seeds()
    uri_seeds()
    settings_seeds()
    channel_seeds()
    region_seeds()
    history_seeds()
    imagecheck_seeds()
    inventory_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
