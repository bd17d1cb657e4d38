// Fuzz target: the service side of the request channel reading one datagram
// from a client (cmi_server_read) and answering it (cmi_server_reply), over
// a socketpair, with datagrams of arbitrary bytes and lengths up to past the
// largest frame.
//
// Input: u8 shape (0, 1: the datagram as given; 2: padded with zeros to one
// byte more than the largest frame plus u8; 3: padded with zeros to the
// length its header names, so that long well-formed frames need no long
// input), u8 reply choice (bit 0: answer with a payload above the channel's
// limit), u8 deadline choice and u16 ms (applied to a datagram long enough
// to hold deadline_ns: 0 as given; 1 now + 10 s + ms, which passes the
// longest bound from 51 s of ms on; 2 now - ms, already passed; 3 zero),
// then the datagram.
//
// Properties: a datagram too short for the common header or with a wrong
// magic closes the client and is not answered, and so does a current-version
// one too short for its header; a version 1 request is refused with
// CMI_ERR_PROTOCOL in a version 1 reply; any other malformed one (including
// no deadline, or one further ahead than any bound) is answered with
// CMI_ERR_PROTOCOL, echoing its sequence; a request whose deadline has passed
// is answered CMI_ERR_TIMEOUT and never handed out; a well-formed request is
// handed out field for field with its payload and deadline; every reply the
// client gets is a well-formed reply frame echoing the request; log lines
// are single lines. A well-formed set-up frame of a shared region is
// refused with CMI_ERR_UNAVAILABLE (this server serves no regions), and
// the client is kept.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmi_frame.h"
#include "cmi_server.h"
#include "cmi_shm.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "scratch_dir.h"

namespace {

void check_log_line(void *, const char *line) {
    FUZZ_CHECK(line != nullptr && std::strchr(line, '\n') == nullptr, "log lines are single lines");
}

cmi_server &server() {
    static cmi_server *s = [] {
        auto *opened = new cmi_server;
        cmi_server_options options = cmi_server_default_options();
        options.mode = 0600;  // not from the platform settings
        options.log = check_log_line;
        const std::string path = fuzzscratch::scratch_dir() + "/cmi.sock";
        FUZZ_CHECK(cmi_server_open(opened, path.c_str(), &options) == 0, "the server listens");
        return opened;
    }();
    return *s;
}

uint32_t word_at(const std::string &d, size_t offset) {
    uint32_t v;
    std::memcpy(&v, d.data() + offset, sizeof(v));
    return v;
}
uint16_t half_at(const std::string &d, size_t offset) {
    uint16_t v;
    std::memcpy(&v, d.data() + offset, sizeof(v));
    return v;
}
uint64_t long_at(const std::string &d, size_t offset) {
    uint64_t v;
    std::memcpy(&v, d.data() + offset, sizeof(v));
    return v;
}

constexpr size_t kDeadlineOffset = offsetof(cmi_frame_header, deadline_ns);
constexpr uint64_t kMs = 1000000;
// What the server takes for "further ahead than any bound".
constexpr uint64_t kLongestDeadlineNs = 61000 * kMs;

// The next datagram the client side holds, or nothing within the call.
bool receive(int fd, std::vector<unsigned char> *out) {
    out->assign(CMI_FRAME_MAX + 1, 0);
    const ssize_t n = ::recv(fd, out->data(), out->size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return false;
    FUZZ_CHECK(static_cast<size_t>(n) <= CMI_FRAME_MAX, "replies fit the largest frame");
    out->resize(static_cast<size_t>(n));
    return true;
}

cmi_frame_header reply_header(const std::vector<unsigned char> &reply) {
    cmi_frame_header header{};
    FUZZ_CHECK(cmi_frame_parse(reply.data(), reply.size(), CMI_KIND_REPLY, &header) == CMI_FRAME_OK,
               "every reply is a well-formed reply frame");
    return header;
}

// The reply to a refused request: its result, after checking that it is a
// reply frame of `version`'s layout echoing the request.
int32_t refusal(int client, const std::string &datagram, bool version_1) {
    std::vector<unsigned char> reply;
    FUZZ_CHECK(receive(client, &reply), "the refusal arrives");
    cmi_frame_header h{};
    if (version_1) {
        FUZZ_CHECK(reply.size() == CMI_FRAME_COMMON_SIZE, "a version 1 request is answered in its own layout");
        std::memcpy(&h, reply.data(), CMI_FRAME_COMMON_SIZE);
        FUZZ_CHECK(h.magic == CMI_FRAME_MAGIC && h.version == CMI_FRAME_VERSION_1 &&
                       h.header_size == CMI_FRAME_COMMON_SIZE && h.kind == CMI_KIND_REPLY,
                   "a version 1 reply header");
    } else {
        h = reply_header(reply);
    }
    FUZZ_CHECK(h.payload_length == 0, "a refusal carries no payload");
    FUZZ_CHECK(h.sequence == word_at(datagram, 20) && h.opcode == word_at(datagram, 12), "the refusal echoes");
    return h.result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cmi_server &s = server();
    FuzzInput in(data, size);
    const uint8_t shape = in.u8() % 4;
    const bool oversized_reply = in.flag();
    const uint8_t deadline_choice = in.u8() % 4;
    const uint64_t deadline_ms = in.u16();
    std::string datagram(in.rest());
    if (shape == 2) {
        datagram.resize(CMI_FRAME_MAX + 1 + in.u8(), '\0');
    } else if (shape == 3 && datagram.size() >= CMI_FRAME_HEADER_SIZE) {
        const uint32_t named = word_at(datagram, offsetof(cmi_frame_header, payload_length));
        datagram.resize(CMI_FRAME_HEADER_SIZE + (named <= CMI_MAX_PAYLOAD ? named : CMI_MAX_PAYLOAD));
    }
    if (datagram.size() > CMI_FRAME_MAX + 256) datagram.resize(CMI_FRAME_MAX + 256);
    if (deadline_choice != 0 && datagram.size() >= CMI_FRAME_HEADER_SIZE) {
        const uint64_t now = cmi_monotonic_ns();
        const uint64_t deadline = deadline_choice == 1   ? now + 10000 * kMs + deadline_ms * kMs
                                  : deadline_choice == 2 ? now - deadline_ms * kMs
                                                         : 0;
        std::memcpy(&datagram[kDeadlineOffset], &deadline, sizeof deadline);
    }

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const int client = fds[0];
    const int service = fds[1];
    FUZZ_CHECK(::send(client, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size()),
               "the datagram is sent");

    cmi_request request{};
    const uint64_t before = cmi_monotonic_ns();
    const int outcome = cmi_server_read(&s, service, &request);
    const uint64_t after = cmi_monotonic_ns();

    const size_t n = datagram.size();
    const bool readable = n >= CMI_FRAME_COMMON_SIZE && word_at(datagram, 0) == CMI_FRAME_MAGIC;
    const uint16_t version = readable ? half_at(datagram, 4) : 0;
    const bool whole_header = readable && (version != CMI_FRAME_VERSION || n >= CMI_FRAME_HEADER_SIZE);
    const uint64_t deadline = n >= CMI_FRAME_HEADER_SIZE ? long_at(datagram, kDeadlineOffset) : 0;
    const bool well_formed = whole_header && version == CMI_FRAME_VERSION &&
                             half_at(datagram, 6) == CMI_FRAME_HEADER_SIZE && half_at(datagram, 8) == CMI_KIND_REQUEST &&
                             word_at(datagram, 32) <= CMI_MAX_PAYLOAD && CMI_FRAME_HEADER_SIZE + word_at(datagram, 32) == n &&
                             deadline != 0;
    // What the server must have done. Near a boundary that the server's own
    // reading of the clock decides (between `before` and `after`) either
    // side is right.
    enum { kClose, kProtocol, kTimeout, kRequest, kNoRegion } expected;
    const bool answered = outcome == CMI_READ_ANSWERED;
    const bool region_setup = whole_header && version == CMI_FRAME_VERSION && half_at(datagram, 6) == CMI_FRAME_HEADER_SIZE &&
                              half_at(datagram, 8) == CMI_KIND_SHM_SETUP && word_at(datagram, 32) <= CMI_MAX_PAYLOAD &&
                              CMI_FRAME_HEADER_SIZE + word_at(datagram, 32) == n;
    if (region_setup) expected = kNoRegion;
    else if (!whole_header) expected = kClose;
    else if (!well_formed) expected = kProtocol;
    else if (deadline <= before) expected = kTimeout;
    else if (deadline <= after) expected = answered ? kTimeout : kRequest;
    else if (deadline - after > kLongestDeadlineNs) expected = kProtocol;
    else if (deadline - before > kLongestDeadlineNs) expected = answered ? kProtocol : kRequest;
    else expected = kRequest;

    std::vector<unsigned char> reply;
    if (expected == kNoRegion) {
        FUZZ_CHECK(answered, "a shared region is answered");
        FUZZ_CHECK(refusal(client, datagram, false) == CMI_ERR_UNAVAILABLE, "and refused by a server without a handler");
    } else if (expected == kClose) {
        FUZZ_CHECK(outcome == CMI_READ_CLOSE, "an unreadable datagram closes the client");
        FUZZ_CHECK(!receive(client, &reply), "an unreadable datagram is not answered");
    } else if (expected == kProtocol) {
        FUZZ_CHECK(answered, "a malformed request with a readable header is answered");
        FUZZ_CHECK(refusal(client, datagram, version == CMI_FRAME_VERSION_1) == CMI_ERR_PROTOCOL,
                   "answered CMI_ERR_PROTOCOL");
    } else if (expected == kTimeout) {
        FUZZ_CHECK(answered, "a request past its deadline is not handed out");
        FUZZ_CHECK(refusal(client, datagram, false) == CMI_ERR_TIMEOUT, "and is answered CMI_ERR_TIMEOUT");
    } else {
        FUZZ_CHECK(outcome == CMI_READ_REQUEST, "a well-formed request is read");
        FUZZ_CHECK(request.opcode == word_at(datagram, 12) && request.msg_type == word_at(datagram, 16) &&
                       request.sequence == word_at(datagram, 20) && request.queue == word_at(datagram, 24) &&
                       request.flags1 == word_at(datagram, 36) && request.flags2 == word_at(datagram, 40) &&
                       request.timeout_class == word_at(datagram, 44) && request.priority == word_at(datagram, 48) &&
                       request.deadline_ns == deadline,
                   "the request is handed out field for field");
        FUZZ_CHECK(request.length == n - CMI_FRAME_HEADER_SIZE &&
                       std::memcmp(request.payload, datagram.data() + CMI_FRAME_HEADER_SIZE, request.length) == 0,
                   "the payload is handed out whole");

        const int32_t result = static_cast<int32_t>(request.sequence ^ 0x5a5a5a5au);
        const std::vector<unsigned char> big(oversized_reply ? CMI_MAX_PAYLOAD + 1 : 0);
        const void *payload = oversized_reply ? static_cast<const void *>(big.data()) : request.payload;
        const uint32_t length = oversized_reply ? CMI_MAX_PAYLOAD + 1 : request.length;
        const std::string echoed(reinterpret_cast<const char *>(request.payload), request.length);
        FUZZ_CHECK(cmi_server_reply(&s, service, &request, result, payload, length) == 0, "the reply is sent");
        FUZZ_CHECK(receive(client, &reply), "the reply arrives");
        const cmi_frame_header h = reply_header(reply);
        FUZZ_CHECK(h.opcode == request.opcode && h.msg_type == request.msg_type && h.sequence == request.sequence &&
                       h.queue == request.queue && h.deadline_ns == request.deadline_ns,
                   "the reply echoes the request");
        if (oversized_reply) {
            FUZZ_CHECK(h.result == CMI_ERR_PROTOCOL && h.payload_length == 0, "an oversized reply becomes an error");
        } else {
            FUZZ_CHECK(h.result == result && h.payload_length == echoed.size() &&
                           std::memcmp(reply.data() + CMI_FRAME_HEADER_SIZE, echoed.data(), echoed.size()) == 0,
                       "the reply carries the result and payload");
        }
    }
    ::close(client);
    ::close(service);
    return 0;
}
