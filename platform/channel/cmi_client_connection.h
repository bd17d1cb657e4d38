// Inside the channel client: the process's connection, which the call
// (cmi_client.cpp), the socket transport (cmi_client_socket.cpp) and the
// shared-region transport (cmi_client_region.cpp) share. Not for callers.
#ifndef PLATFORM_CHANNEL_CMI_CLIENT_CONNECTION_H
#define PLATFORM_CHANNEL_CMI_CLIENT_CONNECTION_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "cmi_frame.h"

namespace cmi_client {

using Clock = std::chrono::steady_clock;

// receive_reply: a reply with this call's sequence that is not well-formed.
constexpr int kMalformedReply = -1;

struct Client {
    std::timed_mutex mutex;
    int fd = -1;
    pid_t owner = 0;  // process that opened fd; a forked child starts afresh
    uint32_t next_sequence = 1;
    bool reported_bad_path = false;
    bool reported_socket_only = false;
    void *region = nullptr;      // the connection's shared region, mapped; null: calls go over the socket
    uint32_t region_owner = 0;   // the owner word while the service's thread serves the region
    int bound_ms = 0;            // the call bound while a connection is open
    unsigned char buffer[CMI_FRAME_MAX];

    // Runs when libsysmgr is unloaded (snmpd's reload unloads the module and
    // the libraries only it uses) or at the end of the process.
    ~Client();
};

// A receive may block in the kernel for at most this long (SO_RCVTIMEO, set
// once per connection); the slack keeps the whole call inside its bound.
constexpr int kReceiveSlackMs = 5;

inline int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

inline uint64_t ns_of(Clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Unmaps the region (in the process that mapped it) and closes the socket.
void close_connection(Client &c);
// Reports, once per process, that calls go over the socket for `why`.
void report_socket_only(Client &c, const char *why);

// The socket transport (cmi_client_socket.cpp).
// Waits until `fd` shows one of `events` or the deadline passes.
// Returns 0, CMI_ERR_TIMEOUT or CMI_ERR_IO.
int wait_for(int fd, short events, Clock::time_point deadline);
// Connects to the socket of channel.socket and sets the connection's receive
// bound; 0 or a CMI_ERR_ result.
int open_connection(Client &c, Clock::time_point deadline);
// Sends one frame. Returns 0, CMI_ERR_TIMEOUT or CMI_ERR_IO (with the errno
// in *error).
int send_frame(int fd, const cmi_frame_header &header, const void *payload, uint32_t length,
               Clock::time_point deadline, int *error);
// Waits for the reply with `sequence`; on success the whole datagram is in
// c.buffer and its header in *header.
// `may_block`: the first receive may block in the kernel.
int receive_reply(Client &c, uint32_t sequence, Clock::time_point deadline, cmi_frame_header *header,
                  bool may_block = true);

// The shared-region transport (cmi_client_region.cpp).
// Hands the connection a shared region; 0 also when the calls stay on the
// socket (c.region left null).
int set_up_region(Client &c, Clock::time_point deadline);
// Whether the service's thread still serves the connection's region.
bool region_served(const Client &c);
// One exchange through the region, the reply copied into c.buffer.
int region_exchange(Client &c, const cmi_frame_header &header, const void *payload, uint32_t length,
                    Clock::time_point deadline, cmi_frame_header *reply);

}  // namespace cmi_client

#endif
