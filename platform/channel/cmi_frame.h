/*
 * Frame of the request channel: the layout of every message between the
 * platform's request channel client (cmi_req_resp) and a service, shared by
 * both sides.
 *
 * One message is one SOCK_SEQPACKET datagram: the fixed header below
 * followed by exactly `payload_length` bytes of payload, at most
 * CMI_MAX_PAYLOAD. Fields are in host byte order, since the socket is local.
 * A reply echoes the request's opcode, msg_type, sequence, queue and deadline
 * and carries the service's result. tests/system/cmi_frame.py mirrors this
 * layout for Python; change both together.
 *
 * Version 2 carries the caller's deadline in every request: a moment of
 * CLOCK_MONOTONIC, which every process of the host reads alike, after which
 * the service must no longer act on the request. Its first 52 bytes are the
 * whole header of version 1, so a side can read the version (and answer in
 * the sender's layout) of any frame at least that long.
 *
 * The helpers here are functions over the header (cmi_frame_make and
 * cmi_monotonic_ns also read the clock); anyone may call them from any
 * thread.
 */
#ifndef PLATFORM_CHANNEL_CMI_FRAME_H
#define PLATFORM_CHANNEL_CMI_FRAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cmi_channel.h"

constexpr uint32_t CMI_FRAME_MAGIC = 0x31494d43u; /* the bytes "CMI1" in little-endian memory */
constexpr uint16_t CMI_FRAME_VERSION = 2;
/* The version before deadlines: refused, and answered in its own layout. */
constexpr uint16_t CMI_FRAME_VERSION_1 = 1;
/* Bytes every version's header starts with (version 1's whole header). */
constexpr size_t CMI_FRAME_COMMON_SIZE = 52;

/* What a frame is; a side accepts only the kind it expects. */
enum : uint16_t {
    CMI_KIND_REQUEST = 1,
    CMI_KIND_REPLY = 2,
};

struct cmi_frame_header {
    uint32_t magic;          /* CMI_FRAME_MAGIC */
    uint16_t version;        /* CMI_FRAME_VERSION */
    uint16_t header_size;    /* sizeof(cmi_frame_header) */
    uint16_t kind;           /* CMI_KIND_REQUEST or CMI_KIND_REPLY */
    uint16_t reserved;       /* zero */
    uint32_t opcode;         /* request code; echoed in the reply */
    uint32_t msg_type;       /* message type; echoed in the reply */
    uint32_t sequence;       /* chosen by the client; echoed in the reply */
    uint32_t queue;          /* the caller's reply queue handle, for the service's log */
    int32_t result;          /* replies: 0 or the service's result; requests: 0 */
    uint32_t payload_length; /* bytes of payload after the header */
    uint32_t flags1;         /* the caller's fixed arguments, carried unread */
    uint32_t flags2;
    uint32_t timeout_class;
    uint32_t priority;
    uint32_t reserved2;      /* zero; keeps deadline_ns at the same offset on 32 and 64 bits */
    uint64_t deadline_ns;    /* requests: CLOCK_MONOTONIC ns after which the service must not act
                                on it (never 0); replies: echoed */
};

static_assert(sizeof(cmi_frame_header) == 64, "the frame header is 64 bytes");
static_assert(offsetof(cmi_frame_header, magic) == 0);
static_assert(offsetof(cmi_frame_header, version) == 4);
static_assert(offsetof(cmi_frame_header, header_size) == 6);
static_assert(offsetof(cmi_frame_header, kind) == 8);
static_assert(offsetof(cmi_frame_header, reserved) == 10);
static_assert(offsetof(cmi_frame_header, opcode) == 12);
static_assert(offsetof(cmi_frame_header, msg_type) == 16);
static_assert(offsetof(cmi_frame_header, sequence) == 20);
static_assert(offsetof(cmi_frame_header, queue) == 24);
static_assert(offsetof(cmi_frame_header, result) == 28);
static_assert(offsetof(cmi_frame_header, payload_length) == 32);
static_assert(offsetof(cmi_frame_header, flags1) == 36);
static_assert(offsetof(cmi_frame_header, flags2) == 40);
static_assert(offsetof(cmi_frame_header, timeout_class) == 44);
static_assert(offsetof(cmi_frame_header, priority) == 48);
static_assert(offsetof(cmi_frame_header, reserved2) == CMI_FRAME_COMMON_SIZE);
static_assert(offsetof(cmi_frame_header, deadline_ns) == 56);

constexpr size_t CMI_FRAME_HEADER_SIZE = sizeof(cmi_frame_header);
/* Largest datagram of the channel: a header and a full payload. */
constexpr size_t CMI_FRAME_MAX = CMI_FRAME_HEADER_SIZE + CMI_MAX_PAYLOAD;

/* Outcome of checking a received datagram against the frame layout. */
enum cmi_frame_check {
    CMI_FRAME_OK = 0,
    CMI_FRAME_SHORT,           /* fewer bytes than a header */
    CMI_FRAME_BAD_MAGIC,       /* not a frame of this channel */
    CMI_FRAME_BAD_VERSION,     /* a version this side does not speak */
    CMI_FRAME_BAD_HEADER_SIZE, /* header_size is not sizeof(cmi_frame_header) */
    CMI_FRAME_BAD_KIND,        /* a request where a reply was expected, or the reverse */
    CMI_FRAME_TOO_LARGE,       /* payload_length above CMI_MAX_PAYLOAD */
    CMI_FRAME_BAD_LENGTH,      /* header_size + payload_length is not the datagram's length */
    CMI_FRAME_NO_DEADLINE,     /* a request whose deadline_ns is 0 */
};

/* Whether the header of a checked datagram can be trusted far enough to
 * answer it (its sequence number and opcode mean something). */
inline bool cmi_frame_header_readable(cmi_frame_check check) {
    return check != CMI_FRAME_SHORT && check != CMI_FRAME_BAD_MAGIC;
}

inline const char *cmi_frame_check_text(cmi_frame_check check) {
    switch (check) {
    case CMI_FRAME_OK: return "well-formed";
    case CMI_FRAME_SHORT: return "shorter than a frame header";
    case CMI_FRAME_BAD_MAGIC: return "wrong magic";
    case CMI_FRAME_BAD_VERSION: return "unknown version";
    case CMI_FRAME_BAD_HEADER_SIZE: return "wrong header size";
    case CMI_FRAME_BAD_KIND: return "wrong frame kind";
    case CMI_FRAME_TOO_LARGE: return "payload longer than the channel carries";
    case CMI_FRAME_BAD_LENGTH: return "payload length does not match the datagram";
    case CMI_FRAME_NO_DEADLINE: return "request without a deadline";
    }
    return "unknown";
}

/*
 * Checks the datagram at `data`, `size` bytes long as received (which may be
 * more than the buffer held when the datagram was truncated; at least
 * CMI_FRAME_HEADER_SIZE bytes of `data` must be readable when `size` is that
 * large). Copies the header into `*header` whenever it is readable; of a
 * frame of another version only the common 52 bytes are copied (the rest of
 * `*header` is zero), so its sequence and version can be answered.
 */
inline cmi_frame_check cmi_frame_parse(const void *data, size_t size, uint16_t expected_kind,
                                       cmi_frame_header *header) {
    if (size < CMI_FRAME_COMMON_SIZE) return CMI_FRAME_SHORT;
    *header = cmi_frame_header{};
    std::memcpy(header, data, CMI_FRAME_COMMON_SIZE);
    if (header->magic != CMI_FRAME_MAGIC) return CMI_FRAME_BAD_MAGIC;
    if (header->version != CMI_FRAME_VERSION) return CMI_FRAME_BAD_VERSION;
    if (size < CMI_FRAME_HEADER_SIZE) return CMI_FRAME_SHORT;
    std::memcpy(header, data, CMI_FRAME_HEADER_SIZE);
    if (header->header_size != CMI_FRAME_HEADER_SIZE) return CMI_FRAME_BAD_HEADER_SIZE;
    if (header->kind != expected_kind) return CMI_FRAME_BAD_KIND;
    if (header->payload_length > CMI_MAX_PAYLOAD) return CMI_FRAME_TOO_LARGE;
    if (CMI_FRAME_HEADER_SIZE + header->payload_length != size) return CMI_FRAME_BAD_LENGTH;
    if (expected_kind == CMI_KIND_REQUEST && header->deadline_ns == 0) return CMI_FRAME_NO_DEADLINE;
    return CMI_FRAME_OK;
}

/* Now on CLOCK_MONOTONIC, the clock of every deadline_ns. */
inline uint64_t cmi_monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

/* Default bound of a request made with cmi_frame_make, in ms (the channel's
 * default call bound). */
constexpr uint64_t CMI_FRAME_DEFAULT_DEADLINE_MS = 1000;

/* A request header of this version with the caller's deadline and every
 * other field zero. Reads no clock. */
inline cmi_frame_header cmi_frame_make_request(uint32_t opcode, uint32_t msg_type, uint32_t sequence,
                                               uint32_t payload_length, uint64_t deadline_ns) {
    cmi_frame_header header{};
    header.magic = CMI_FRAME_MAGIC;
    header.version = CMI_FRAME_VERSION;
    header.header_size = static_cast<uint16_t>(CMI_FRAME_HEADER_SIZE);
    header.kind = CMI_KIND_REQUEST;
    header.opcode = opcode;
    header.msg_type = msg_type;
    header.sequence = sequence;
    header.payload_length = payload_length;
    header.deadline_ns = deadline_ns;
    return header;
}

/* A header of this version with every other field zero, except that a
 * request's deadline is CMI_FRAME_DEFAULT_DEADLINE_MS from now. */
inline cmi_frame_header cmi_frame_make(uint16_t kind, uint32_t opcode, uint32_t msg_type, uint32_t sequence,
                                       uint32_t payload_length) {
    cmi_frame_header header = cmi_frame_make_request(
        opcode, msg_type, sequence, payload_length,
        kind == CMI_KIND_REQUEST ? cmi_monotonic_ns() + CMI_FRAME_DEFAULT_DEADLINE_MS * 1000000u : 0);
    header.kind = kind;
    return header;
}

#endif
