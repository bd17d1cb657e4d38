"""The wire records of the image-check requests, as Python sees them.

Mirrors infra/system_manager/lib/libmib/imagecheckmib/image_check_wire.h:
ImageCheckOpEntry (272 bytes: index and status big-endian, entryStatus in
host order, little-endian here), ImgChkResultsEntry (1296 bytes, its
number words big-endian) and ImgChkSummaryEntry (288 bytes, every number
word big-endian, each time in ms split into a high and a low word).
"""
import struct

OP_CODE = 7977
RESULTS_CODE = 7978
SUMMARY_CODE = 7979
MSG_GET, MSG_GETNEXT, MSG_ADD, MSG_DELETE = 1, 2, 3, 4

_OP = struct.Struct(">Ii255sB")  # index, status, imageName, filler
OP_SIZE = 272
RESULTS_SIZE = 1296
SUMMARY_SIZE = 288
_SUMMARY = struct.Struct(">IiIIIIII255sB")  # index, status, start, end (high, low), counts, reason, unused
assert _SUMMARY.size == SUMMARY_SIZE


def op_record(index, image_name=b"", entry_status=4, status=0):
    if isinstance(image_name, str):
        image_name = image_name.encode()
    head = _OP.pack(index, status, image_name[:255], 0)
    return head + struct.pack("<i", entry_status) + b"\0" * 4


def parse_op(payload):
    index, status, name, _ = _OP.unpack_from(payload, 0)
    (entry_status,) = struct.unpack_from("<i", payload, 264)
    return {"index": index, "status": status, "imageName": name.split(b"\0", 1)[0].decode(errors="replace"),
            "entryStatus": entry_status}


def results_key(index, feature, cap):
    return struct.pack(">III", index, feature, cap) + b"\0" * (RESULTS_SIZE - 12)


def _text(payload, offset, size):
    return payload[offset:offset + size].split(b"\0", 1)[0].decode(errors="replace")


def parse_results(payload):
    index, feature, cap = struct.unpack_from(">III", payload, 0)
    (cap_req,) = struct.unpack_from(">i", payload, 524)
    return {"index": index, "featureIndex": feature, "capIndex": cap,
            "featureName": _text(payload, 12, 255), "capText": _text(payload, 267, 255),
            "capReq": cap_req, "descrText": _text(payload, 528, 255), "detailText": _text(payload, 783, 512)}


def summary_request(index):
    return struct.pack(">I", index) + b"\0" * (SUMMARY_SIZE - 4)


def summary_record(index, status, started_ms=0, ended_ms=0, strict=0, loose=0, reason=b""):
    """A summary record as a service answers it."""
    if isinstance(reason, str):
        reason = reason.encode()
    return _SUMMARY.pack(index, status, started_ms >> 32, started_ms & 0xFFFFFFFF, ended_ms >> 32,
                         ended_ms & 0xFFFFFFFF, strict, loose, reason[:255], 0)


def parse_summary(payload):
    (index, status, start_high, start_low, end_high, end_low, strict, loose, reason,
     _) = _SUMMARY.unpack_from(payload, 0)
    return {"index": index, "status": status, "startedMs": start_high << 32 | start_low,
            "endedMs": end_high << 32 | end_low, "strictCount": strict, "looseCount": loose,
            "reason": reason.split(b"\0", 1)[0].decode(errors="replace")}
