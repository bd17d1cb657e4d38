// cmi_req_resp against real servers on the socket of the test's settings
// (see cmi_test_main.cpp: time limit 300 ms, probe interval 200 ms): the real
// server side for the main paths, a scripted raw server for replies the real
// one never sends. A test that makes a call time out waits out the probe
// interval afterwards (after_timeout), since the breaker refuses calls until
// then.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "cmi_channel.h"
#include "cmi_settings.h"
#include "cmi_test_support.h"

namespace cmi_test {
extern const int kProbeIntervalMs;
}

namespace {

using cmi_test::ChannelServer;
using cmi_test::ScriptedServer;
using Bytes = std::vector<unsigned char>;

std::string socket_path() { return cmi_server_socket_path(); }

Bytes pattern(size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) ^ (i >> 8));
    return bytes;
}

struct Outcome {
    int rc;
    bool buffer;  // a reply buffer came back
    uint32_t length;
    Bytes reply;
};

Outcome call(uint32_t opcode, uint32_t msg_type, const Bytes &request, bool want_reply = true) {
    void *reply = nullptr;
    uint32_t length = static_cast<uint32_t>(request.size());
    const int rc = cmi_req_resp(opcode, msg_type, request.empty() ? nullptr : request.data(),
                                want_reply ? &reply : nullptr, &length, 0, 0, 956, 1, 5);
    Outcome outcome{rc, reply != nullptr, length, {}};
    if (reply != nullptr) {
        outcome.reply.assign(static_cast<unsigned char *>(reply), static_cast<unsigned char *>(reply) + length);
        std::free(reply);
    }
    return outcome;
}

// Lets the probe interval pass, so that the next call is the breaker's probe.
void after_timeout() { std::this_thread::sleep_for(std::chrono::milliseconds(cmi_test::kProbeIntervalMs + 20)); }

void expect_echo_works() {
    const Outcome ok = call(cmi_test::kOpEcho, 1, pattern(272));
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.reply, pattern(272));
}

// A socket file that nothing listens on, as a killed service leaves it.
void leave_stale_socket(const std::string &path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(CmiClient, RoundTripKeepsEveryPayloadByte) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    for (size_t size : {size_t{1}, size_t{272}, size_t{1296}, size_t{4097}, size_t{CMI_MAX_PAYLOAD}}) {
        SCOPED_TRACE(size);
        const Outcome echoed = call(cmi_test::kOpEcho, 1, pattern(size, static_cast<unsigned>(size)));
        EXPECT_EQ(echoed.rc, 0);
        EXPECT_TRUE(echoed.buffer);
        EXPECT_EQ(echoed.length, size);
        EXPECT_EQ(echoed.reply, pattern(size, static_cast<unsigned>(size)));
    }
    const Outcome full = call(cmi_test::kOpFull, 1, pattern(4));
    ASSERT_EQ(full.rc, 0);
    ASSERT_EQ(full.reply.size(), CMI_MAX_PAYLOAD);
    for (size_t i = 0; i < full.reply.size(); ++i) ASSERT_EQ(full.reply[i], cmi_test::full_payload_byte(i)) << i;
}

TEST(CmiClient, CarriesTheCallersArgumentsToTheService) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    uint32_t previous_sequence = 0;
    for (int round = 0; round < 2; ++round) {
        const Bytes request = pattern(272);
        void *reply = nullptr;
        uint32_t length = 272;
        ASSERT_EQ(cmi_req_resp(cmi_test::kOpDescribe, 3, request.data(), &reply, &length, 11, 22, 956, 0x1234, 5), 0);
        ASSERT_EQ(length, 9 * sizeof(uint32_t));
        uint32_t seen[9];
        std::memcpy(seen, reply, sizeof seen);
        std::free(reply);
        EXPECT_EQ(seen[0], cmi_test::kOpDescribe);
        EXPECT_EQ(seen[1], 3u);
        EXPECT_EQ(seen[3], 0x1234u) << "queue";
        EXPECT_EQ(seen[4], 11u);
        EXPECT_EQ(seen[5], 22u);
        EXPECT_EQ(seen[6], 956u);
        EXPECT_EQ(seen[7], 5u);
        EXPECT_EQ(seen[8], 272u) << "request length";
        if (round == 1) {
            EXPECT_NE(seen[2], previous_sequence) << "each request has its own sequence number";
        }
        previous_sequence = seen[2];
    }
}

TEST(CmiClient, EachRequestCarriesADeadlineAheadOfTheCallersOwn) {
    // Bound 300 ms (cmi_test_main.cpp): the service must not act after the
    // call's start + 300 ms less the reply allowance of 30 ms.
    constexpr uint64_t kMs = 1000000;
    uint64_t seen = 0;
    ScriptedServer server;
    ASSERT_TRUE(server.start(socket_path(), [&](const ScriptedServer::Connection &c, const Bytes &datagram) {
        const cmi_frame_header request = cmi_test::header_of(datagram);
        seen = request.deadline_ns;
        cmi_test::send_datagram(c.fd, cmi_test::reply_bytes(request, 0, Bytes{}));
    }));
    const uint64_t before = cmi_monotonic_ns();
    ASSERT_EQ(call(cmi_test::kOpEmpty, 1, pattern(8)).rc, 0);
    const uint64_t after = cmi_monotonic_ns();
    EXPECT_GE(seen, before + 270 * kMs);
    EXPECT_LE(seen, after + 270 * kMs);
}

TEST(CmiClient, ReplyOutcomes) {
    struct Case {
        const char *name;
        uint32_t opcode;
        uint32_t msg_type;
        Bytes request;
        bool want_reply;
        int rc;
        bool buffer;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"service result handed through", cmi_test::kOpResult, 0x40490002, pattern(272), true, 0x40490002, false, 0},
        {"service result equal to a channel code", cmi_test::kOpResult, CMI_ERR_TIMEOUT, pattern(8), true,
         CMI_ERR_TIMEOUT, false, 0},
        {"empty reply payload", cmi_test::kOpEmpty, 1, pattern(272), true, 0, false, 0},
        {"no reply slot: the payload is not handed out", cmi_test::kOpEcho, 3, pattern(272), false, 0, false, 272},
        {"no reply slot and an empty reply", cmi_test::kOpEmpty, 4, pattern(272), false, 0, false, 0},
        {"empty request", cmi_test::kOpEcho, 1, Bytes{}, true, 0, false, 0},
        {"service answering more than the channel carries", cmi_test::kOpOversize, 1, pattern(4), true,
         CMI_ERR_PROTOCOL, false, 0},
    };
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = call(c.opcode, c.msg_type, c.request, c.want_reply);
        EXPECT_EQ(outcome.rc, c.rc);
        EXPECT_EQ(outcome.buffer, c.buffer);
        EXPECT_EQ(outcome.length, c.length);
    }
    expect_echo_works();
}

TEST(CmiClient, BadArgumentsFailWithoutReachingTheService) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    const Bytes big = pattern(CMI_MAX_PAYLOAD + 1);
    struct Case {
        const char *name;
        const void *request;
        bool with_length;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"no length", big.data(), false, 0},
        {"request above the limit", big.data(), true, CMI_MAX_PAYLOAD + 1},
        {"largest length", big.data(), true, 0xffffffffu},
        {"length without a request", nullptr, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *reply = nullptr;
        uint32_t length = c.length;
        EXPECT_EQ(cmi_req_resp(cmi_test::kOpEcho, 1, c.request, &reply, c.with_length ? &length : nullptr, 0, 0, 956,
                               1, 5),
                  CMI_ERR_ARGUMENT);
        EXPECT_EQ(reply, nullptr);
        if (c.with_length) {
            EXPECT_EQ(length, 0u);
        }
    }
    EXPECT_EQ(server.requests(), 0u);
}

TEST(CmiClient, MissingServiceIsNoService) {
    const std::string path = socket_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    struct Case {
        const char *name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"no socket file", [&] { ::unlink(path.c_str()); }},
        {"stale socket file of a killed service", [&] { leave_stale_socket(path); }},
        {"a plain file at the path",
         [&] {
             ::unlink(path.c_str());
             std::FILE *f = std::fopen(path.c_str(), "w");
             std::fclose(f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Outcome outcome = call(cmi_test::kOpEcho, 1, pattern(272));
        EXPECT_EQ(outcome.rc, CMI_ERR_NO_SERVICE);
        EXPECT_FALSE(outcome.buffer);
        EXPECT_EQ(outcome.length, 0u);
    }
    ::unlink(path.c_str());
}

TEST(CmiClient, SilentServiceTimesOutAndTheNextCallIsServed) {
    struct Case {
        const char *name;
        bool scripted;
        bool listen_only;
    };
    const std::vector<Case> cases = {
        {"accepts and reads but never answers", true, false},
        {"listens but never accepts", true, true},
        {"real server whose service does not answer", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScriptedServer scripted;
            ChannelServer real;
            if (c.scripted)
                ASSERT_TRUE(scripted.start(socket_path(), [](auto &, auto &) {}, c.listen_only));
            else
                ASSERT_TRUE(real.start(socket_path()));
            const Outcome outcome = call(cmi_test::kOpSilent, 1, pattern(272));
            EXPECT_EQ(outcome.rc, CMI_ERR_TIMEOUT);
            EXPECT_FALSE(outcome.buffer);
            EXPECT_EQ(outcome.length, 0u);
        }
        after_timeout();
        ChannelServer answering;
        ASSERT_TRUE(answering.start(socket_path()));
        expect_echo_works();
    }
}

TEST(CmiClient, AfterATimeoutCallsFailAtOnceUntilAProbeFindsTheServiceAnswering) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();
    const unsigned served = server.requests();

    EXPECT_EQ(call(cmi_test::kOpSilent, 1, pattern(272)).rc, CMI_ERR_TIMEOUT);  // opens the breaker
    for (int i = 0; i < 5; ++i) {
        const Outcome refused = call(cmi_test::kOpEcho, 1, pattern(272));
        EXPECT_EQ(refused.rc, CMI_ERR_UNAVAILABLE);
        EXPECT_FALSE(refused.buffer);
        EXPECT_EQ(refused.length, 0u);
    }
    EXPECT_EQ(server.requests(), served + 1) << "refused calls never reach the service";

    after_timeout();
    EXPECT_EQ(call(cmi_test::kOpSilent, 1, pattern(272)).rc, CMI_ERR_TIMEOUT) << "the probe still gets no answer";
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_UNAVAILABLE) << "open for another interval";
    EXPECT_EQ(server.requests(), served + 2);

    after_timeout();
    expect_echo_works();  // the probe is answered: closed again
    expect_echo_works();
    EXPECT_EQ(server.requests(), served + 4);
}

// Holds a thread inside a signal handler until released: a call stalled
// past its bound while it holds the process's connection.
std::atomic<bool> g_stalled_release{false};
void stall_until_released(int) {
    const timespec pause{0, 1000000};
    while (!g_stalled_release.load()) nanosleep(&pause, nullptr);
}

// A probe can end without a verdict: it gave up waiting for the connection
// that another thread's call still holds. It must hand the probe on, or the
// breaker would refuse every call until that other call ends: the next
// call is the probe, and is served as soon as the connection is free.
TEST(CmiClient, AProbeThatGivesUpWaitingForTheConnectionHandsTheProbeOn) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();
    const unsigned served = server.requests();
    struct sigaction stall {}, saved{};
    stall.sa_handler = stall_until_released;  // no SA_RESTART: the stalled call sees EINTR afterwards
    sigemptyset(&stall.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &stall, &saved), 0);
    g_stalled_release = false;

    // `opener` times out and opens the breaker; `holder`, admitted before
    // that (two thirds into the opener's bound, so that it has a third of
    // its own left when it gets the connection), then takes the connection
    // and is stalled there with its request sent.
    std::thread opener([] { EXPECT_EQ(call(cmi_test::kOpSilent, 1, {}).rc, CMI_ERR_TIMEOUT); });
    while (server.requests() < served + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(cmi::timeout_ms_setting() * 2 / 3));
    std::thread holder([] { EXPECT_EQ(call(cmi_test::kOpSilent, 2, {}).rc, CMI_ERR_TIMEOUT); });
    opener.join();
    for (int i = 0; i < 2000 && server.requests() < served + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.requests(), served + 2) << "the holder's request reached the service";
    ASSERT_EQ(pthread_kill(holder.native_handle(), SIGUSR1), 0);

    after_timeout();
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(16)).rc, CMI_ERR_TIMEOUT) << "the probe waits for the connection";
    // The next call is the probe again; it is served once the holder lets
    // the connection go.
    Outcome next{};
    std::thread probe([&next] { next = call(cmi_test::kOpEcho, 1, pattern(16)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_stalled_release = true;
    holder.join();
    probe.join();
    EXPECT_EQ(next.rc, 0) << "refused: the probe was never handed on";
    EXPECT_EQ(next.reply, pattern(16));
    ASSERT_EQ(sigaction(SIGUSR1, &saved, nullptr), 0);
    expect_echo_works();
}

TEST(CmiClient, SlowAnswersAndAMissingServiceNeverOpenTheBreaker) {
    {
        // Answers at two thirds of the 300 ms bound, one after the other.
        ChannelServer slow;
        ASSERT_TRUE(slow.start(socket_path()));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(call(cmi_test::kOpSlow, 200, pattern(8)).rc, 0);
        expect_echo_works();
    }
    // Gone: each call fails at once with no service, and the first call
    // after it is back is served.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_NO_SERVICE);
    ChannelServer back;
    ASSERT_TRUE(back.start(socket_path()));
    expect_echo_works();
}

TEST(CmiClient, ARequestAnsweredAfterItsDeadlineIsNotCarriedOut) {
    // The service's loop is busy (a slow request of another client) past the
    // deadline of a request that waits in its queue meanwhile: the server
    // library drops that one, the handler never sees it.
    std::atomic<int> changes{0};
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path(), [&](const cmi_request &request) {
        if (request.opcode == cmi_test::kOpEcho) ++changes;
        return cmi_test::echo_service(request);
    }));
    std::thread busy([] {
        const int other = cmi_test::connect_raw(socket_path());
        ASSERT_GE(other, 0);
        cmi_test::send_datagram(other, cmi_test::request_bytes(cmi_test::kOpSlow, 600, 1, Bytes{}));
        Bytes reply;
        bool closed = false;
        cmi_test::receive_datagram(other, 2000, &reply, &closed);
        ::close(other);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_TIMEOUT);
    busy.join();
    after_timeout();
    expect_echo_works();
    EXPECT_EQ(changes.load(), 1) << "only the request made after the busy spell was carried out";
    // Over a region the call already waits for the set-up behind the busy
    // spell; the deadline check of region requests is tested in
    // cmi_region_server_test.cpp.
    if (cmi::transport_setting() == cmi::Transport::kSocket) {
        bool logged = false;
        for (const std::string &line : server.log_lines())
            logged = logged || line.find("dropped request") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST(CmiClient, RestartedServiceIsReachedAgainWithoutAnyReset) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();

    // Restarted between two calls: the kept connection is dead.
    server.stop();
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();

    // Down for one call, then back.
    server.stop();
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_NO_SERVICE);
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();

    // Killed, leaving its socket file; the new instance replaces it.
    server.stop();
    leave_stale_socket(socket_path());
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_NO_SERVICE);
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();
}

TEST(CmiClient, LateReplyIsNotTakenForTheNextRequest) {
    // The first request is held unanswered. When the next request comes in,
    // the held one is answered first ("late"), on its own connection if that
    // is still open, and only then the new one ("fresh").
    int held_fd = -1;
    cmi_frame_header held{};
    ScriptedServer server;
    ASSERT_TRUE(server.start(socket_path(), [&](const ScriptedServer::Connection &c, const Bytes &datagram) {
        const cmi_frame_header request = cmi_test::header_of(datagram);
        if (held_fd < 0) {
            held_fd = c.fd;
            held = request;
            return;
        }
        cmi_test::send_datagram(held_fd, cmi_test::reply_bytes(held, 0, Bytes{'l', 'a', 't', 'e'}));
        cmi_test::send_datagram(c.fd, cmi_test::reply_bytes(request, 0, Bytes{'f', 'r', 'e', 's', 'h'}));
    }));
    EXPECT_EQ(call(cmi_test::kOpEcho, 1, pattern(272)).rc, CMI_ERR_TIMEOUT);
    after_timeout();
    const Outcome next = call(cmi_test::kOpEcho, 1, pattern(272));
    EXPECT_EQ(next.rc, 0);
    EXPECT_EQ(next.reply, (Bytes{'f', 'r', 'e', 's', 'h'}));
}

TEST(CmiClient, StrayRepliesAreDroppedUpToABound) {
    struct Case {
        int strays;
        int rc;
    };
    for (const Case c : {Case{1, 0}, Case{16, 0}, Case{17, CMI_ERR_PROTOCOL}}) {
        SCOPED_TRACE(c.strays);
        ScriptedServer server;
        ASSERT_TRUE(server.start(socket_path(), [&](const ScriptedServer::Connection &conn, const Bytes &datagram) {
            cmi_frame_header request = cmi_test::header_of(datagram);
            const uint32_t sequence = request.sequence;
            for (int i = 0; i < c.strays; ++i) {
                request.sequence = sequence + 1000 + static_cast<uint32_t>(i);
                cmi_test::send_datagram(conn.fd, cmi_test::reply_bytes(request, 0, Bytes{'s', 't', 'r', 'a', 'y'}));
            }
            request.sequence = sequence;
            cmi_test::send_datagram(conn.fd, cmi_test::reply_bytes(request, 0, Bytes{'m', 'i', 'n', 'e'}));
        }));
        const Outcome outcome = call(cmi_test::kOpEcho, 1, pattern(272));
        EXPECT_EQ(outcome.rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(outcome.reply, (Bytes{'m', 'i', 'n', 'e'}));
        }
        if (c.rc != 0) {
            EXPECT_FALSE(outcome.buffer);
        }
    }
}

TEST(CmiClient, MalformedReplyIsAProtocolErrorAndTheNextCallRecovers) {
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;
    };
    auto header = [](Bytes &b) { return reinterpret_cast<cmi_frame_header *>(b.data()); };
    const std::vector<Case> cases = {
        {"truncated inside the header", [](Bytes &b) { b.resize(20); }},
        {"wrong magic", [&](Bytes &b) { header(b)->magic ^= 0xff; }},
        {"wrong version", [&](Bytes &b) { header(b)->version = 9; }},
        {"wrong header size", [&](Bytes &b) { header(b)->header_size = 60; }},
        {"a request instead of a reply", [&](Bytes &b) { header(b)->kind = CMI_KIND_REQUEST; }},
        {"payload cut short", [](Bytes &b) { b.resize(b.size() - 10); }},
        {"payload longer than announced", [](Bytes &b) { b.resize(b.size() + 1); }},
        {"payload above the limit",
         [&](Bytes &b) {
             b.resize(CMI_FRAME_MAX + 16);
             header(b)->payload_length = CMI_MAX_PAYLOAD + 16;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // msg_type 1 gets the spoiled reply, any other a proper echo.
        ASSERT_TRUE(server.start(socket_path(), [&](const ScriptedServer::Connection &conn, const Bytes &datagram) {
            const cmi_frame_header request = cmi_test::header_of(datagram);
            Bytes reply = cmi_test::reply_bytes(request, 0, Bytes(datagram.begin() + CMI_FRAME_HEADER_SIZE, datagram.end()));
            if (request.msg_type == 1) c.spoil(reply);
            cmi_test::send_datagram(conn.fd, reply);
        }));
        const Outcome bad = call(cmi_test::kOpEcho, 1, pattern(272));
        EXPECT_EQ(bad.rc, CMI_ERR_PROTOCOL);
        EXPECT_FALSE(bad.buffer);
        EXPECT_EQ(bad.length, 0u);
        const Outcome good = call(cmi_test::kOpEcho, 2, pattern(272));
        EXPECT_EQ(good.rc, 0);
        EXPECT_EQ(good.reply, pattern(272));
    }
}

TEST(CmiClient, ServiceHangingUpMidRequestIsAnIoError) {
    ScriptedServer server;
    ASSERT_TRUE(server.start(socket_path(), [](const ScriptedServer::Connection &conn, const Bytes &) {
        ::shutdown(conn.fd, SHUT_RDWR);
    }));
    const Outcome outcome = call(cmi_test::kOpEcho, 1, pattern(272));
    EXPECT_EQ(outcome.rc, CMI_ERR_IO);
    EXPECT_FALSE(outcome.buffer);
    EXPECT_EQ(outcome.length, 0u);
}

TEST(CmiClient, ConcurrentCallersEachGetTheirOwnReply) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kCalls; ++i) {
                const Bytes request = pattern(100 + static_cast<size_t>(t), static_cast<unsigned>(t * 1000 + i));
                const Outcome outcome = call(cmi_test::kOpEcho, 1, request);
                if (outcome.rc != 0 || outcome.reply != request) ++mismatches[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(CmiClient, CallsTakeTheConfiguredTransportAndAForkedChildMakesItsOwnConnection) {
    ChannelServer server;
    ASSERT_TRUE(server.start(socket_path()));
    expect_echo_works();
    const bool shm = cmi::transport_setting() == cmi::Transport::kShm;
    EXPECT_EQ(server.region_requests(), shm ? server.requests() : 0u);

    // The child inherits the parent's connection, whose region it has no
    // mapping of: its calls must go on a connection of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            const Bytes request = pattern(272, static_cast<unsigned>(i));
            const Outcome outcome = call(cmi_test::kOpEcho, 1, request);
            if (outcome.rc != 0 || outcome.reply != request) ++failed;
        }
        ::_exit(failed == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's calls failed (status " << status << ")";
    expect_echo_works();  // the parent's connection is its own still
    EXPECT_EQ(server.requests(), 22u);
    EXPECT_EQ(server.region_requests(), shm ? 22u : 0u);
}

}  // namespace
