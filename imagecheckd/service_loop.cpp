// Level-triggered poll(), and each round does what its poll saw, in this
// order: clients with input are marked active, pending connections are
// accepted (evicting the idlest client when the bound is reached), then each
// ready client gets one request served. One request per client and round
// keeps clients fair, and it keeps the activity order true: a client's
// requests are never counted ahead of connections that arrived before them,
// so a client in steady use is not taken for the idlest one.
//
// A client that handed over a shared region is served by the channel's
// thread for that region, which calls answer_region_request; this loop
// still accepts it, sees its hang-up and closes it (which stops that
// thread), and counts its region's requests as activity. The store takes
// its own locks and the log writes whole lines, so requests may be answered
// on several threads at once.
#include "service_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_log.h"
#include "fault_injection.h"
#include "image_check_wire.h"
#include "imagecheckd_result.h"
#include "request_handler.h"
#include "wire_codec.h"

namespace imagecheckd {
namespace {

constexpr int kAcceptsPerWakeup = 16;
constexpr int kAcceptPauseMs = 200;  // after accept fails (out of descriptors)

struct Client {
    int fd = -1;
    uint64_t last_active = 0;
    uint64_t region_requests = 0;  // of its shared region, when last looked at
};

struct LoopState {
    cmi_server *server = nullptr;
    OperationStore *store = nullptr;
    std::vector<Client> clients;
    uint64_t clock = 0;  // counts events; orders clients by their last activity
};

bool is_operation_change(const cmi_request &req) {
    return req.opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK &&
           (req.msg_type == IMGCHK_MSG_ADD || req.msg_type == IMGCHK_MSG_DELETE);
}

void log_request(LoopState *state, int fd, const cmi_request &req, uint32_t result) {
    if (is_operation_change(req) && req.length == sizeof(ImageCheckOpEntry)) {
        ImageCheckOpEntry wire;
        std::memcpy(&wire, req.payload, sizeof wire);
        const OpRequest op = decode_op_request(wire);
        const char *outcome = result == IMGCHKD_OK ? "accepted" : result_name(result);
        if (req.msg_type == IMGCHK_MSG_ADD) {
            log_line("operation %u: ADD of \"%s\" from queue %u: %s", op.index, op.image_name.c_str(),
                     req.queue, outcome);
        } else {
            log_line("operation %u: DELETE from queue %u: %s", op.index, req.queue, outcome);
        }
        return;
    }
    if (result == IMGCHKD_OK || result == IMGCHKD_ERR_NOT_FOUND) return;  // reads: the normal outcomes
    // Within the client's one bound of refusal lines, which the channel's own
    // refusals (malformed, late) count against too.
    const int verdict = cmi_server_count_refusal(state->server, fd);
    if (verdict == CMI_REFUSAL_UNLOGGED) return;
    log_line("client fd %d: request %u/%u of %u bytes refused: %s%s", fd, req.opcode, req.msg_type, req.length,
             result_name(result), verdict == CMI_REFUSAL_LOG_LAST ? CMI_SERVER_REFUSAL_LAST_SUFFIX : "");
}

// A request of a client's shared region, on that region's thread.
int answer_region_request(void *context, int fd, const cmi_request *req, int32_t *result, unsigned char *reply,
                          uint32_t *reply_length) {
    auto *state = static_cast<LoopState *>(context);
    const Reply answer =
        handle_request(*state->store, req->opcode, req->msg_type, req->payload, req->length, req->deadline_ns);
    log_request(state, fd, *req, answer.result);
    if (is_operation_change(*req) && req->msg_type == IMGCHK_MSG_ADD && answer.result == IMGCHKD_OK)
        fault_point_add_committed();
    *result = static_cast<int32_t>(answer.result);
    *reply_length = static_cast<uint32_t>(answer.payload.size());
    if (!answer.payload.empty() && answer.payload.size() <= CMI_MAX_PAYLOAD)
        std::memcpy(reply, answer.payload.data(), answer.payload.size());
    return 1;
}

// Serves one request of the client. Returns false when it must be closed.
bool serve_client(LoopState *state, Client *client, short revents) {
    cmi_request req{};
    const int got = cmi_server_read(state->server, client->fd, &req);
    if (got == CMI_READ_CLOSE) return false;
    if (got == CMI_READ_NONE) return (revents & (POLLHUP | POLLERR)) == 0;
    client->last_active = ++state->clock;
    if (got == CMI_READ_MALFORMED) return true;  // already answered by the channel
    const Reply reply =
        handle_request(*state->store, req.opcode, req.msg_type, req.payload, req.length, req.deadline_ns);
    log_request(state, client->fd, req, reply.result);
    if (is_operation_change(req) && req.msg_type == IMGCHK_MSG_ADD && reply.result == IMGCHKD_OK)
        fault_point_add_committed();
    return cmi_server_reply(state->server, client->fd, &req, static_cast<int32_t>(reply.result),
                            reply.payload.empty() ? nullptr : reply.payload.data(),
                            static_cast<uint32_t>(reply.payload.size())) == 0;
}

void close_client(LoopState *state, Client *client) {
    // Joins the thread of its region, if any, and logs the number of its
    // refusals that were not logged.
    cmi_server_close_client(state->server, client->fd);
    client->fd = -1;
}

// Clients whose regions served requests since the last look are in use.
void note_region_activity(LoopState *state) {
    for (Client &c : state->clients) {
        if (c.fd < 0) continue;
        const uint64_t served = cmi_server_region_requests(state->server, c.fd);
        if (served != c.region_requests) {
            c.region_requests = served;
            c.last_active = ++state->clock;
        }
    }
}

// Accepts what is pending. A dropped client is closed and marked (fd -1),
// not erased, so the positions of this round's poll entries stay valid.
// Returns false when accept failed for want of resources, so the caller
// pauses accepting for a moment.
bool accept_clients(LoopState *state, size_t max_clients) {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        const int fd = cmi_server_accept(state->server);
        if (fd == CMI_ACCEPT_NONE) return true;
        if (fd == CMI_ACCEPT_REFUSED) continue;
        if (fd == CMI_ACCEPT_FAILED) return false;
        const auto open = [](const Client &c) { return c.fd >= 0; };
        const size_t held = static_cast<size_t>(std::count_if(state->clients.begin(), state->clients.end(), open));
        if (held >= max_clients) {
            note_region_activity(state);
            Client *idlest = nullptr;
            for (Client &c : state->clients) {
                if (c.fd >= 0 && (idlest == nullptr || c.last_active < idlest->last_active)) idlest = &c;
            }
            log_line("%zu clients connected; dropping the one idle longest (fd %d)", held, idlest->fd);
            close_client(state, idlest);
        }
        state->clients.push_back(Client{fd, ++state->clock, 0});
    }
    return true;
}

}  // namespace

int run_service_loop(cmi_server *server, OperationStore *store, const ServiceLoopOptions &options) {
    LoopState state;
    state.server = server;
    state.store = store;
    server->handler = answer_region_request;
    server->handler_context = &state;
    const size_t max_clients = std::max<size_t>(1, options.max_clients);
    std::vector<pollfd> fds;
    bool accept_paused = false;
    int result = 0;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{options.stop_fd, POLLIN, 0});
        fds.push_back(pollfd{server->listen_fd, static_cast<short>(accept_paused ? 0 : POLLIN), 0});
        for (const Client &c : state.clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
        if (options.reload_fd >= 0) fds.push_back(pollfd{options.reload_fd, POLLIN, 0});

        const int ready = ::poll(fds.data(), fds.size(), accept_paused ? kAcceptPauseMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_line("poll failed: %s", std::strerror(errno));
            result = -1;
            break;
        }
        if (fds[0].revents != 0) break;
        if (options.reload_fd >= 0 && fds.back().revents != 0 && options.reload) options.reload();

        // Clients that sent something are in use now, whatever their last
        // request was: none of them is dropped for a new connection.
        const size_t polled = state.clients.size();
        for (size_t i = 0; i < polled; ++i) {
            if (fds[i + 2].revents != 0) state.clients[i].last_active = ++state.clock;
        }
        if (accept_paused) {
            accept_paused = false;
        } else if ((fds[1].revents & POLLIN) != 0) {
            accept_paused = !accept_clients(&state, max_clients);
        }
        for (size_t i = 0; i < polled; ++i) {
            Client &c = state.clients[i];
            const short revents = fds[i + 2].revents;
            if (c.fd >= 0 && revents != 0 && !serve_client(&state, &c, revents)) close_client(&state, &c);
        }
        std::erase_if(state.clients, [](const Client &c) { return c.fd < 0; });
    }
    for (Client &c : state.clients) close_client(&state, &c);
    server->handler = nullptr;  // the state it points at ends here
    server->handler_context = nullptr;
    return result;
}

}  // namespace imagecheckd
