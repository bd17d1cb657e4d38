// Test support of the request channel: a real cmi_server running its poll
// loop on a thread, a scripted raw server for replies that the real one never
// sends, and a small echo service both the C++ and the Python tests talk to.
// Test code only.
#ifndef PLATFORM_CHANNEL_TESTS_CMI_TEST_SUPPORT_H
#define PLATFORM_CHANNEL_TESTS_CMI_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmi_frame.h"
#include "cmi_server.h"
#include "temp_dir.h"

namespace cmi_test {

// Opcodes of the echo service.
enum : uint32_t {
    kOpEcho = 1,      // result 0, the request payload back
    kOpResult = 2,    // result msg_type, no payload
    kOpEmpty = 3,     // result 0, no payload
    kOpDescribe = 4,  // result 0, the request's header fields as nine uint32 (see describe_request)
    kOpFull = 5,      // result 0, CMI_MAX_PAYLOAD bytes of full_payload_byte
    kOpOversize = 6,  // the service tries to answer CMI_MAX_PAYLOAD + 1 bytes
    kOpSilent = 7,    // no answer at all
    kOpSlow = 8,      // result 0, no payload, after msg_type milliseconds (the server's loop waits too)
};

inline unsigned char full_payload_byte(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

struct Reply {
    bool answer = true;
    int32_t result = 0;
    std::vector<unsigned char> payload;
    uint32_t claimed_length = 0;  // used instead of payload.size() when non-zero
};

Reply echo_service(const cmi_request &request);

// A temporary directory, removed with everything in it; under /tmp
// whatever $TMPDIR says, so that socket paths in it fit sun_path.
class TempDir : public test_support::TempDir {
  public:
    TempDir() : test_support::TempDir("cmi-test", "/tmp") {}
};

// The real server side, polled on its own thread.
class ChannelServer {
  public:
    using Handler = std::function<Reply(const cmi_request &)>;
    ~ChannelServer() { stop(); }
    // Listens at `path`; false when cmi_server_open failed.
    bool start(const std::string &path, Handler handler = echo_service, cmi_server_options options = cmi_server_default_options());
    void stop();
    std::vector<std::string> log_lines();
    unsigned requests() const { return requests_.load(); }
    // Of those, the requests that came through a shared region.
    unsigned region_requests() const { return region_requests_.load(); }
    // Whether clients' shared regions are served (set before start); the
    // handler then also runs on the region threads.
    void serve_regions(bool serve) { serve_regions_ = serve; }

  private:
    void loop();
    static void record_log(void *context, const char *line);
    static int answer_from_region(void *context, int fd, const cmi_request *request, int32_t *result,
                                  unsigned char *reply, uint32_t *reply_length);

    cmi_server server_{};
    Handler handler_;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::atomic<unsigned> requests_{0};
    std::atomic<unsigned> region_requests_{0};
    bool running_ = false;
    bool serve_regions_ = true;
};

// A raw SOCK_SEQPACKET server whose script decides what each received
// datagram gets back.
class ScriptedServer {
  public:
    struct Connection {
        int fd;
        int number;  // 0 for the first accepted connection
    };
    using Script = std::function<void(const Connection &, const std::vector<unsigned char> &datagram)>;
    ~ScriptedServer() { stop(); }
    // listen_only: bind and listen but never accept.
    bool start(const std::string &path, Script script, bool listen_only = false);
    void stop();

  private:
    void loop();

    std::string path_;
    Script script_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    bool listen_only_ = false;
    std::thread thread_;
};

// The header of a datagram, which must hold one.
cmi_frame_header header_of(const std::vector<unsigned char> &datagram);
// A whole reply datagram answering `request`.
std::vector<unsigned char> reply_bytes(const cmi_frame_header &request, int32_t result,
                                       const std::vector<unsigned char> &payload);
// A whole request datagram.
std::vector<unsigned char> request_bytes(uint32_t opcode, uint32_t msg_type, uint32_t sequence,
                                         const std::vector<unsigned char> &payload);
// Sends a datagram; false on failure (the peer may have gone).
bool send_datagram(int fd, const std::vector<unsigned char> &datagram);
// Receives one datagram, waiting at most `timeout_ms`. Returns false on
// timeout; an empty datagram with `*closed` set means EOF or reset.
bool receive_datagram(int fd, int timeout_ms, std::vector<unsigned char> *datagram, bool *closed);
// A connected client socket to `path`, or -1.
int connect_raw(const std::string &path);

}  // namespace cmi_test

#endif
