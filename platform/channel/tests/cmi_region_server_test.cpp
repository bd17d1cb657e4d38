// The server's side of shared regions, driven by a hostile raw client: what
// it refuses at set-up, and what it makes of a region whose contents lie.
// The real server runs its loop on a thread (ChannelServer); the client
// here is written by hand, so it can send what cmi_req_resp never would.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmi_shm.h"
#include "cmi_test_support.h"

namespace {

using cmi_test::ChannelServer;
using Bytes = std::vector<unsigned char>;

std::string socket_path() { return cmi_server_socket_path(); }

// A memfd of `size` bytes with `seals` added.
int make_memfd(size_t size, int seals) {
    const int fd = ::memfd_create("hostile-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) std::abort();
    return fd;
}

constexpr int kRegionSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Sends a set-up frame with `fds` on `socket` and returns the answer's result
// (or -1 when no answer came).
int32_t set_up(int socket, const std::vector<int> &fds, uint32_t sequence = 77) {
    cmi_frame_header setup = cmi_frame_make(CMI_KIND_REQUEST, 0, 0, sequence, 0);
    setup.kind = CMI_KIND_SHM_SETUP;
    iovec part{&setup, sizeof setup};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) return -1;
    Bytes answer;
    bool closed = false;
    if (!cmi_test::receive_datagram(socket, 2000, &answer, &closed) || closed) return -1;
    const cmi_frame_header header = cmi_test::header_of(answer);
    EXPECT_EQ(header.sequence, sequence) << "the answer echoes the set-up frame";
    return header.result;
}

// The socket still serves requests after whatever happened to the region.
void expect_socket_serves(int socket) {
    const Bytes payload = {1, 2, 3};
    ASSERT_TRUE(cmi_test::send_datagram(socket, cmi_test::request_bytes(cmi_test::kOpEcho, 0, 5, payload)));
    Bytes reply;
    bool closed = false;
    ASSERT_TRUE(cmi_test::receive_datagram(socket, 2000, &reply, &closed));
    ASSERT_FALSE(closed);
    ASSERT_EQ(reply.size(), CMI_FRAME_HEADER_SIZE + payload.size());
    EXPECT_EQ(Bytes(reply.begin() + CMI_FRAME_HEADER_SIZE, reply.end()), payload);
}

bool logged(ChannelServer &server, const std::string &text) {
    for (const std::string &line : server.log_lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(CmiRegionServer, RefusesRegionsThatCouldHurtItAndTheClientGoesOnOverTheSocket) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    struct Case {
        const char *name;
        std::vector<int> fds;
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"no descriptor", {}, "did not bring exactly one descriptor"},
        {"two descriptors", {make_memfd(CMI_SHM_SIZE, kRegionSeals), make_memfd(CMI_SHM_SIZE, kRegionSeals)},
         "did not bring exactly one descriptor"},
        {"not a memfd (a pipe)", {pipe_fds[0]}, "not a memfd"},
        {"unsealed memfd", {make_memfd(CMI_SHM_SIZE, 0)}, "not sealed against shrinking and growing"},
        {"sealed against growing only", {make_memfd(CMI_SHM_SIZE, F_SEAL_GROW)}, "not sealed against shrinking"},
        {"too small", {make_memfd(CMI_SHM_SIZE - CMI_SHM_PAGE, kRegionSeals)}, "not of a region's size"},
        {"empty", {make_memfd(0, kRegionSeals)}, "not of a region's size"},
        {"too large", {make_memfd(CMI_SHM_SIZE + CMI_SHM_PAGE, kRegionSeals)}, "not of a region's size"},
        {"sealed against writing", {make_memfd(CMI_SHM_SIZE, kRegionSeals | F_SEAL_WRITE)},
         "sealed against writing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int socket = cmi_test::connect_raw(socket_path());
        ASSERT_GE(socket, 0);
        EXPECT_EQ(set_up(socket, c.fds), CMI_ERR_PROTOCOL);
        EXPECT_TRUE(logged(server, c.logged));
        expect_socket_serves(socket);
        for (int fd : c.fds) ::close(fd);
        ::close(socket);
    }
    ::close(pipe_fds[1]);
}

TEST(CmiRegionServer, AServiceWithoutAHandlerRefusesRegions) {
    ChannelServer server;
    server.serve_regions(false);
    ASSERT_TRUE(server.start(socket_path()));
    const int socket = cmi_test::connect_raw(socket_path());
    const int memfd = make_memfd(CMI_SHM_SIZE, kRegionSeals);
    EXPECT_EQ(set_up(socket, {memfd}), CMI_ERR_UNAVAILABLE);
    expect_socket_serves(socket);
    ::close(memfd);
    ::close(socket);
}

// A client holding an accepted region, posting whatever it likes.
class HostileClient {
  public:
    explicit HostileClient(ChannelServer *server) {
        socket_ = cmi_test::connect_raw(socket_path());
        const int memfd = make_memfd(CMI_SHM_SIZE, kRegionSeals);
        region_ = ::mmap(nullptr, CMI_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        accepted_ = socket_ >= 0 && region_ != MAP_FAILED && set_up(socket_, {memfd}) == 0;
        ::close(memfd);
        (void)server;
    }
    ~HostileClient() {
        if (region_ != MAP_FAILED) ::munmap(region_, CMI_SHM_SIZE);
        if (socket_ >= 0) ::close(socket_);
    }
    bool accepted() const { return accepted_; }
    int socket() const { return socket_; }
    cmi_shm_control *control() { return cmi_shm_control_of(region_); }
    unsigned char *request_slot() { return cmi_shm_request_slot(region_); }

    // Writes `frame` into the request slot, claims `length` bytes, posts
    // `word`, and waits up to a second for the reply word to show it (false
    // at once when the serving thread ends instead).
    bool post(const Bytes &frame, uint32_t length, uint32_t word) {
        if (!frame.empty()) std::memcpy(request_slot(), frame.data(), std::min(frame.size(), CMI_SHM_SLOT));
        control()->request_length.store(length);
        control()->request_word.store(word);
        cmi_futex_wake(&control()->request_word);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            if (control()->reply_word.load() == word) return true;
            if (owner_gone()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The reply in the slot, copied out and parsed.
    cmi_frame_header reply(Bytes *payload = nullptr) {
        const uint32_t length = control()->reply_length.load();
        EXPECT_LE(length, CMI_FRAME_MAX);
        Bytes copy(cmi_shm_reply_slot(region_), cmi_shm_reply_slot(region_) + std::min<size_t>(length, CMI_FRAME_MAX));
        cmi_frame_header header{};
        EXPECT_EQ(cmi_frame_parse(copy.data(), copy.size(), CMI_KIND_REPLY, &header), CMI_FRAME_OK);
        if (payload != nullptr) payload->assign(copy.begin() + CMI_FRAME_HEADER_SIZE, copy.end());
        return header;
    }
    // Whether the serving thread has ended (the kernel's mark, or its own).
    bool owner_gone() { return (control()->owner_word.load() & FUTEX_OWNER_DIED) != 0; }

  private:
    int socket_ = -1;
    void *region_ = MAP_FAILED;
    bool accepted_ = false;
};

Bytes frame_of(uint32_t opcode, uint32_t sequence, const Bytes &payload, uint64_t deadline_ns = 0) {
    Bytes frame = cmi_test::request_bytes(opcode, 0, sequence, payload);
    if (deadline_ns != 0) std::memcpy(frame.data() + offsetof(cmi_frame_header, deadline_ns), &deadline_ns, 8);
    return frame;
}

TEST(CmiRegionServer, LyingRequestsAreRefusedAndTheRegionIsStillServed) {
    std::atomic<int> handled{0};
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path(), [&](const cmi_request &request) {
        ++handled;
        return cmi_test::echo_service(request);
    }));
    HostileClient client(&server);
    ASSERT_TRUE(client.accepted());
    const Bytes payload(272, 0x5a);
    const uint32_t whole = static_cast<uint32_t>(CMI_FRAME_HEADER_SIZE + payload.size());
    struct Case {
        const char *name;
        Bytes frame;
        uint32_t length;     // claimed in request_length
        uint32_t posted;     // the request word
        int32_t result;      // the refusal
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"length beyond any frame", frame_of(cmi_test::kOpEcho, 10, payload), 0xffffffffu, 10, CMI_ERR_PROTOCOL,
         "payload length does not match"},
        {"length short of the payload", frame_of(cmi_test::kOpEcho, 11, payload), whole - 1, 11, CMI_ERR_PROTOCOL,
         "payload length does not match"},
        {"sequence other than the one posted", frame_of(cmi_test::kOpEcho, 12, payload), whole, 13,
         CMI_ERR_PROTOCOL, "is not the one posted"},
        {"deadline passed before it was read", frame_of(cmi_test::kOpEcho, 14, payload, cmi_monotonic_ns() - 1000000),
         whole, 14, CMI_ERR_TIMEOUT, "dropped request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.post(c.frame, c.length, c.posted));
        const cmi_frame_header reply = client.reply();
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.payload_length, 0u);
        EXPECT_TRUE(logged(server, c.logged));
    }
    EXPECT_EQ(handled.load(), 0) << "no refused request reaches the service";

    // and a true one is answered on the same region
    ASSERT_TRUE(client.post(frame_of(cmi_test::kOpEcho, 20, payload), whole, 20));
    Bytes echoed;
    EXPECT_EQ(client.reply(&echoed).result, 0);
    EXPECT_EQ(echoed, payload);
    EXPECT_EQ(handled.load(), 1);
}

TEST(CmiRegionServer, ARegionChangedAfterThePostIsNotSeenByTheService) {
    HostileClient *client = nullptr;
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path(), [&](const cmi_request &request) {
        // The client rewrites the whole request slot while the service
        // works on the request: the service keeps what was posted.
        std::memset(client->request_slot(), 0xee, CMI_FRAME_MAX);
        client->control()->request_length.store(7);
        return cmi_test::echo_service(request);
    }));
    HostileClient hostile(&server);
    client = &hostile;
    ASSERT_TRUE(hostile.accepted());
    const Bytes payload(1000, 0x33);
    ASSERT_TRUE(hostile.post(frame_of(cmi_test::kOpEcho, 3, payload),
                             static_cast<uint32_t>(CMI_FRAME_HEADER_SIZE + payload.size()), 3));
    Bytes echoed;
    const cmi_frame_header reply = hostile.reply(&echoed);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.sequence, 3u);
    EXPECT_EQ(echoed, payload);
}

TEST(CmiRegionServer, GarbageInTheRegionDropsThatClientOnlyAndItLearnsAtOnce) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    HostileClient other(&server);
    ASSERT_TRUE(other.accepted());
    struct Case {
        const char *name;
        Bytes frame;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"random bytes", Bytes(400, 0xa7), 400},
        {"shorter than a header", frame_of(cmi_test::kOpEcho, 1, {}), 20},
        {"nothing at all", Bytes{}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileClient client(&server);
        ASSERT_TRUE(client.accepted());
        EXPECT_FALSE(client.post(c.frame, c.length, 1)) << "no answer";
        // the serving thread ended (owner word marked) and the socket closed
        EXPECT_TRUE(client.owner_gone());
        Bytes none;
        bool closed = false;
        EXPECT_TRUE(cmi_test::receive_datagram(client.socket(), 2000, &none, &closed) && closed);
    }
    // the other client is served as before
    const Bytes payload = {9, 8, 7};
    ASSERT_TRUE(other.post(frame_of(cmi_test::kOpEcho, 2, payload),
                           static_cast<uint32_t>(CMI_FRAME_HEADER_SIZE + payload.size()), 2));
    Bytes echoed;
    EXPECT_EQ(other.reply(&echoed).result, 0);
    EXPECT_EQ(echoed, payload);
}

TEST(CmiRegionServer, ASecondRegionOnTheSameConnectionIsRefused) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    HostileClient client(&server);
    ASSERT_TRUE(client.accepted());
    const int memfd = make_memfd(CMI_SHM_SIZE, kRegionSeals);
    EXPECT_EQ(set_up(client.socket(), {memfd}), CMI_ERR_PROTOCOL);
    EXPECT_TRUE(logged(server, "it has one already"));
    ::close(memfd);
}

}  // namespace
