/*
 * Supplies the test servers and raw socket helpers that the channel tests run against. One server
 * drives the real cmi_server_* calls and hands requests to a handler, with echo_service written in
 * that handler's form; the other speaks the socket itself and lets a script decide how to answer
 * each datagram. Both run a poll loop on their own thread over a stop pipe, a listening socket and
 * the open connections, rebuilding the connection list each round. Starting either one stops a
 * previous run first, and stopping writes one byte to the pipe and joins the thread before
 * anything it uses is closed.
 */
#include "cmi_test_support.h"

#include "cmi_shm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cmi_test {

// Every poll of a test server wakes at least this often, so that a lost stop
// request cannot hang a test for long.
constexpr int kPollMs = 200;

// The opcode alone selects the behaviour, so a test steers the service entirely through the
// request it sends and needs no state shared with the server thread.
Reply echo_service(const cmi_request &request) {
    Reply reply;
    switch (request.opcode) {
    case kOpEcho:
        reply.payload.assign(request.payload, request.payload + request.length);
        break;
    case kOpResult:
        reply.result = static_cast<int32_t>(request.msg_type);
        break;
    case kOpEmpty:
        break;
    // Sends back nine 32-bit values in host byte order, 36 bytes in all, so a test can compare
    // what arrived with what it sent. The order of the array is what the reader of the payload
    // relies on.
    case kOpDescribe: {
        const uint32_t fields[] = {request.opcode, request.msg_type,      request.sequence,
                                   request.queue,  request.flags1,        request.flags2,
                                   request.timeout_class, request.priority, request.length};
        reply.payload.resize(sizeof fields);
        std::memcpy(reply.payload.data(), fields, sizeof fields);
        break;
    }
    // The largest payload allowed, each byte computed from its index, so the receiver can
    // recompute the pattern and notice lost or shifted data.
    case kOpFull:
        reply.payload.resize(CMI_MAX_PAYLOAD);
        for (size_t i = 0; i < reply.payload.size(); ++i) reply.payload[i] = full_payload_byte(i);
        break;
    // One byte above the limit, to exercise the refusal of a reply that is too long.
    case kOpOversize:
        reply.payload.resize(CMI_MAX_PAYLOAD + 1);
        break;
    case kOpSilent:
        reply.answer = false;
        break;
    // msg_type is the delay in milliseconds: 50 sleeps 50000 microseconds. The sleep happens
    // inside the handler, so the thread that called it serves nothing else meanwhile.
    case kOpSlow:
        ::usleep(static_cast<useconds_t>(request.msg_type) * 1000);
        break;
    default:
        reply.result = 1;
        break;
    }
    return reply;
}

// ---- ChannelServer

bool ChannelServer::start(const std::string &path, Handler handler, cmi_server_options options) {
    stop();
    handler_ = std::move(handler);
    // The options are a by-value copy, so the log hooks replace whatever the caller set without
    // changing the caller's object.
    options.log = record_log;
    options.log_context = this;
    if (serve_regions_) {
        options.handler = answer_from_region;
        options.handler_context = this;
    }
    if (cmi_server_open(&server_, path.c_str(), &options) != 0) {
        // running_ is still false here, so a later stop() returns at once; whatever the failed
        // open left has to be released now.
        cmi_server_close(&server_);
        return false;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void ChannelServer::stop() {
    if (!running_) return;
    const char byte = 0;
    if (::write(stop_pipe_[1], &byte, 1) != 1) std::abort();
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    // Only after the join, because the loop uses server_ until its last statement, where it closes
    // the remaining clients.
    cmi_server_close(&server_);
    running_ = false;
}

std::vector<std::string> ChannelServer::log_lines() {
    // Returns a copy made under the lock, so a test can read the lines while the server is still
    // adding to them.
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

int ChannelServer::answer_from_region(void *context, int, const cmi_request *request, int32_t *result,
                                      unsigned char *reply, uint32_t *reply_length) {
    auto *self = static_cast<ChannelServer *>(context);
    // Requests from a region count in both counters and socket requests only in requests_, so the
    // difference between the two is the socket traffic.
    ++self->requests_;
    ++self->region_requests_;
    const Reply answer = self->handler_(*request);
    // Returning 0 leaves the output parameters untouched: no answer is given.
    if (!answer.answer) return 0;
    *result = answer.result;
    *reply_length = answer.claimed_length != 0 ? answer.claimed_length : static_cast<uint32_t>(answer.payload.size());
    // The length reported and the bytes copied may differ on purpose. With 10 payload bytes and a
    // claimed length of 100, 10 bytes are copied and 100 is reported; a length above
    // CMI_MAX_PAYLOAD is reported with nothing copied.
    if (*reply_length <= CMI_MAX_PAYLOAD && !answer.payload.empty())
        std::memcpy(reply, answer.payload.data(), std::min<size_t>(answer.payload.size(), CMI_MAX_PAYLOAD));
    return 1;
}

void ChannelServer::record_log(void *context, const char *line) {
    auto *self = static_cast<ChannelServer *>(context);
    std::lock_guard<std::mutex> lock(self->log_mutex_);
    self->log_.emplace_back(line);
}

void ChannelServer::loop() {
    std::vector<int> clients;
    for (;;) {
        // revents starts at 0, so after a poll interrupted by a signal no descriptor looks ready
        // and every client is carried over.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {server_.listen_fd, POLLIN, 0}};
        for (int fd : clients) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;
        // The stop byte is never read; its presence alone ends the loop, ahead of any pending
        // request.
        if (fds[0].revents != 0) break;
        std::vector<int> still_open;
        if (fds[1].revents & POLLIN) {
            // Accepts until none are waiting or accepting fails; another negative result skips
            // that one connection and goes on. New clients go straight to still_open and are first
            // polled in the next round.
            for (int fd; (fd = cmi_server_accept(&server_)) != CMI_ACCEPT_NONE && fd != CMI_ACCEPT_FAILED;)
                if (fd >= 0) still_open.push_back(fd);
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            bool keep = true;
            if (fds[i].revents != 0) {
                cmi_request request{};
                // One read per client and round. A result that is neither a close nor a request
                // keeps the client and sends nothing.
                const int read = cmi_server_read(&server_, fd, &request);
                if (read == CMI_READ_CLOSE) {
                    keep = false;
                } else if (read == CMI_READ_REQUEST) {
                    ++requests_;
                    Reply reply = handler_(request);
                    const uint32_t length =
                        reply.claimed_length != 0 ? reply.claimed_length : static_cast<uint32_t>(reply.payload.size());
                    if (reply.answer && cmi_server_reply(&server_, fd, &request, reply.result,
                                                         reply.payload.data(), length) != 0)
                        keep = false;
                }
            }
            if (keep)
                still_open.push_back(fd);
            else
                cmi_server_close_client(&server_, fd);
        }
        clients.swap(still_open);
    }
    for (int fd : clients) cmi_server_close_client(&server_, fd);
}

// ---- ScriptedServer

bool ScriptedServer::start(const std::string &path, Script script, bool listen_only) {
    stop();
    path_ = path;
    script_ = std::move(script);
    listen_only_ = listen_only;
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        // -1 marks the server as not running, which is what stop() tests.
        listen_fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

void ScriptedServer::stop() {
    if (listen_fd_ < 0) return;
    const char byte = 0;
    if (::write(stop_pipe_[1], &byte, 1) != 1) std::abort();
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
}

void ScriptedServer::loop() {
    std::vector<Connection> connections;
    int accepted = 0;
    for (;;) {
        // In listen-only mode the listener asks for no events, so connections are never accepted:
        // a client can connect through the backlog but gets no answer.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, static_cast<short>(listen_only_ ? 0 : POLLIN), 0}};
        for (const Connection &c : connections) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        std::vector<Connection> still_open;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Connections are numbered from 0 in order of acceptance and numbers are not reused
            // within a run, so a script can treat a reconnect differently from the first
            // connection.
            if (fd >= 0) still_open.push_back({fd, accepted++});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // fds holds two fixed entries before the clients, so entry 2 is connections[0].
            // Connections accepted this round are only in still_open and do not disturb the match.
            const Connection c = connections[i - 2];
            if (fds[i].revents == 0) {
                still_open.push_back(c);
                continue;
            }
            std::vector<unsigned char> datagram;
            bool closed = false;
            if (receive_datagram(c.fd, 0, &datagram, &closed) && !closed) {
                // A scripted service speaks the socket only: it refuses a
                // shared region as a service of the version before them does.
                if (datagram.size() >= sizeof(cmi_frame_header) && header_of(datagram).kind == CMI_KIND_SHM_SETUP)
                    send_datagram(c.fd, reply_bytes(header_of(datagram), CMI_ERR_PROTOCOL, {}));
                else
                    script_(c, datagram);
                still_open.push_back(c);
            } else {
                ::close(c.fd);
            }
        }
        connections.swap(still_open);
    }
    for (const Connection &c : connections) ::close(c.fd);
}

// ---- raw frames

cmi_frame_header header_of(const std::vector<unsigned char> &datagram) {
    // A datagram shorter than a header fills only the leading bytes and the rest stay zero, so
    // callers must check the size before relying on a field.
    cmi_frame_header header{};
    std::memcpy(&header, datagram.data(), std::min(datagram.size(), sizeof header));
    return header;
}

static std::vector<unsigned char> frame_bytes(const cmi_frame_header &header, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> bytes(sizeof header + payload.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
    return bytes;
}

// Repeats the request's opcode, msg_type, sequence and queue so that the reply can be matched to
// it. The queue is set separately because cmi_frame_make is not given one.
std::vector<unsigned char> reply_bytes(const cmi_frame_header &request, int32_t result,
                                       const std::vector<unsigned char> &payload) {
    cmi_frame_header header = cmi_frame_make(CMI_KIND_REPLY, request.opcode, request.msg_type, request.sequence,
                                             static_cast<uint32_t>(payload.size()));
    header.result = result;
    header.queue = request.queue;
    return frame_bytes(header, payload);
}

std::vector<unsigned char> request_bytes(uint32_t opcode, uint32_t msg_type, uint32_t sequence,
                                         const std::vector<unsigned char> &payload) {
    return frame_bytes(cmi_frame_make(CMI_KIND_REQUEST, opcode, msg_type, sequence, static_cast<uint32_t>(payload.size())),
                       payload);
}

// MSG_NOSIGNAL turns a peer that has gone away into a false return; otherwise SIGPIPE would end
// the test program.
bool send_datagram(int fd, const std::vector<unsigned char> &datagram) {
    return ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
}

// False means nothing arrived in timeout_ms; true with *closed set means the peer ended or the
// receive failed; true otherwise means *datagram holds one whole message. An empty datagram reads
// as closed.
bool receive_datagram(int fd, int timeout_ms, std::vector<unsigned char> *datagram, bool *closed) {
    *closed = false;
    datagram->clear();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    // The 64 spare bytes let a frame slightly over the maximum show its excess length, as a longer
    // datagram is cut to the buffer size.
    std::vector<unsigned char> buffer(CMI_FRAME_MAX + 64);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        *closed = true;
        return true;
    }
    buffer.resize(static_cast<size_t>(n));
    *datagram = std::move(buffer);
    return true;
}

// Connects without sending anything, so a test can write its own frames, malformed ones included.
// The caller owns and closes the descriptor; -1 means failure with nothing left open.
int connect_raw(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace cmi_test
