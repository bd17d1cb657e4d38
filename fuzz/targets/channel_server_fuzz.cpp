// Fuzz target: the service side of the request channel reading one datagram
// from a client (cmi_server_read) and answering it (cmi_server_reply), over
// a socketpair, with datagrams of arbitrary bytes and lengths up to past the
// largest frame.
//
// Input: u8 shape (0, 1: the datagram as given; 2: padded with zeros to one
// byte more than the largest frame plus u8; 3: padded with zeros to the
// length its header names, so that long well-formed frames need no long
// input), u8 reply choice (bit 0: answer with a payload above the channel's
// limit), then the datagram.
//
// Properties: a datagram too short for a header or with a wrong magic closes
// the client and is not answered; any other malformed one is answered with
// CMI_ERR_PROTOCOL, echoing its sequence; a well-formed request is handed out
// field for field with its payload; every reply the client gets is a
// well-formed reply frame echoing the request; log lines are single lines.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmi_frame.h"
#include "cmi_server.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cmi_server &s = server();
    FuzzInput in(data, size);
    const uint8_t shape = in.u8() % 4;
    const bool oversized_reply = in.flag();
    std::string datagram(in.rest());
    if (shape == 2) {
        datagram.resize(CMI_FRAME_MAX + 1 + in.u8(), '\0');
    } else if (shape == 3 && datagram.size() >= CMI_FRAME_HEADER_SIZE) {
        const uint32_t named = word_at(datagram, offsetof(cmi_frame_header, payload_length));
        datagram.resize(CMI_FRAME_HEADER_SIZE + (named <= CMI_MAX_PAYLOAD ? named : CMI_MAX_PAYLOAD));
    }
    if (datagram.size() > CMI_FRAME_MAX + 256) datagram.resize(CMI_FRAME_MAX + 256);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const int client = fds[0];
    const int service = fds[1];
    FUZZ_CHECK(::send(client, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size()),
               "the datagram is sent");

    cmi_request request{};
    const int outcome = cmi_server_read(&s, service, &request);

    const size_t n = datagram.size();
    const bool readable = n >= CMI_FRAME_HEADER_SIZE && word_at(datagram, 0) == CMI_FRAME_MAGIC;
    const bool well_formed = readable && half_at(datagram, 4) == CMI_FRAME_VERSION &&
                             half_at(datagram, 6) == CMI_FRAME_HEADER_SIZE && half_at(datagram, 8) == CMI_KIND_REQUEST &&
                             word_at(datagram, 32) <= CMI_MAX_PAYLOAD && CMI_FRAME_HEADER_SIZE + word_at(datagram, 32) == n;
    std::vector<unsigned char> reply;
    if (!readable) {
        FUZZ_CHECK(outcome == CMI_READ_CLOSE, "an unreadable datagram closes the client");
        FUZZ_CHECK(!receive(client, &reply), "an unreadable datagram is not answered");
    } else if (!well_formed) {
        FUZZ_CHECK(outcome == CMI_READ_MALFORMED, "a malformed request with a readable header is answered");
        FUZZ_CHECK(receive(client, &reply), "the answer arrives");
        const cmi_frame_header h = reply_header(reply);
        FUZZ_CHECK(h.result == CMI_ERR_PROTOCOL && h.payload_length == 0, "answered CMI_ERR_PROTOCOL");
        FUZZ_CHECK(h.sequence == word_at(datagram, 20) && h.opcode == word_at(datagram, 12), "the answer echoes");
    } else {
        FUZZ_CHECK(outcome == CMI_READ_REQUEST, "a well-formed request is read");
        FUZZ_CHECK(request.opcode == word_at(datagram, 12) && request.msg_type == word_at(datagram, 16) &&
                       request.sequence == word_at(datagram, 20) && request.queue == word_at(datagram, 24) &&
                       request.flags1 == word_at(datagram, 36) && request.flags2 == word_at(datagram, 40) &&
                       request.timeout_class == word_at(datagram, 44) && request.priority == word_at(datagram, 48),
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
                       h.queue == request.queue,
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
