// The server's framing: a received request frame checked (layout, then the
// caller's deadline) and a reply framed in the layout of its request.
//
// The caller's deadline is checked when a request is read, which is the last
// moment before the service acts on it: a request read at or after its
// deadline is answered CMI_ERR_TIMEOUT here and never handed to the service.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "cmi_frame.h"
#include "cmi_server_internal.h"
#include "cmi_settings.h"
#include "setting_keys.h"

namespace cmi_internal {

namespace {

// A deadline further ahead than this is not one any caller sets (its bound
// is at most the largest channel.timeout_ms): the request is malformed.
uint64_t longest_deadline_ns() {
    static const uint64_t longest =
        static_cast<uint64_t>(platform::declared_setting("channel.timeout_ms")->max + 1000) * 1000000ull;
    return longest;
}

}  // namespace

size_t make_reply_header(const cmi_frame_header &request, int32_t result, uint32_t length, cmi_frame_header *header) {
    *header = cmi_frame_make(CMI_KIND_REPLY, request.opcode, request.msg_type, request.sequence, length);
    header->queue = request.queue;
    header->result = result;
    header->deadline_ns = request.deadline_ns;
    if (request.version == CMI_FRAME_VERSION_1) {
        header->version = CMI_FRAME_VERSION_1;
        header->header_size = static_cast<uint16_t>(CMI_FRAME_COMMON_SIZE);
        return CMI_FRAME_COMMON_SIZE;
    }
    return CMI_FRAME_HEADER_SIZE;
}

// Sends a reply to `request` in the layout of the request's version: a
// version 1 request, which is only ever refused, gets a version 1 header.
int send_reply(const cmi_server *server, int fd, const cmi_frame_header &request, int32_t result, const void *payload,
               uint32_t length) {
    cmi_frame_header header{};
    const size_t header_size = make_reply_header(request, result, length, &header);
    iovec parts[2] = {{&header, header_size}, {const_cast<void *>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(header_size + length)) return 0;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            log_line(server, "client fd %d does not read its replies; dropping it", fd);
        else if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
            log_line(server, "reply to client fd %d failed: %s", fd, std::strerror(errno));
        return -1;
    }
}

RequestCheck check_request(const cmi_server *server, int fd, const unsigned char *frame, size_t size,
                           cmi_request *request) {
    RequestCheck verdict{};
    cmi_frame_header &header = verdict.header;
    const cmi_frame_check check = cmi_frame_parse(frame, size, CMI_KIND_REQUEST, &header);
    verdict.outcome = CMI_READ_ANSWERED;
    if (check == CMI_FRAME_BAD_VERSION && header.version == CMI_FRAME_VERSION_1) {
        // A client of the version before deadlines: its request may have
        // waited any time, so it is refused, in a reply it can read.
        log_refusal(server, fd,
                    "refused a request of frame version 1 from client fd %d: this service speaks version %u "
                 "(requests with deadlines)", fd, static_cast<unsigned>(CMI_FRAME_VERSION));
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    if (check != CMI_FRAME_OK) {
        log_refusal(server, fd, "malformed request (%zu bytes) from client fd %d: %s", size, fd,
                 cmi_frame_check_text(check));
        if (!cmi_frame_header_readable(check)) verdict.outcome = CMI_READ_CLOSE;
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    const uint64_t now = cmi_monotonic_ns();
    if (header.deadline_ns <= now) {
        log_refusal(server, fd, "dropped request %u/%u (sequence %u) from client fd %d: its caller's deadline passed "
                 "%.1f ms before it was read", header.opcode, header.msg_type, header.sequence, fd,
                 static_cast<double>(now - header.deadline_ns) / 1e6);
        verdict.refusal = CMI_ERR_TIMEOUT;
        return verdict;
    }
    if (header.deadline_ns - now > longest_deadline_ns()) {
        log_refusal(server, fd, "malformed request (%zu bytes) from client fd %d: deadline %.0f s ahead, further than "
                 "any call's bound", size, fd, static_cast<double>(header.deadline_ns - now) / 1e9);
        verdict.refusal = CMI_ERR_PROTOCOL;
        return verdict;
    }
    request->opcode = header.opcode;
    request->msg_type = header.msg_type;
    request->sequence = header.sequence;
    request->queue = header.queue;
    request->flags1 = header.flags1;
    request->flags2 = header.flags2;
    request->timeout_class = header.timeout_class;
    request->priority = header.priority;
    request->payload = frame + CMI_FRAME_HEADER_SIZE;
    request->length = header.payload_length;
    request->deadline_ns = header.deadline_ns;
    verdict.outcome = CMI_READ_REQUEST;
    return verdict;
}

}  // namespace cmi_internal
