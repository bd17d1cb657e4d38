// The server side driven step by step from the test thread, with raw client
// sockets: a Unix socket delivers a datagram into the peer's queue before
// send returns, so every step is deterministic without threads or sleeps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmi_server.h"
#include "cmi_test_support.h"

namespace cmi_test {
extern const unsigned kExtraPeerUid;
}

namespace {

using cmi_test::TempDir;
using Bytes = std::vector<unsigned char>;

struct LogCapture {
    std::vector<std::string> lines;
    static void record(void *context, const char *line) { static_cast<LogCapture *>(context)->lines.emplace_back(line); }
    bool mentions(const std::string &text) const {
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

cmi_server_options options_for(LogCapture *log, int mode = -1) {
    cmi_server_options options = cmi_server_default_options();
    options.mode = mode;
    options.log = LogCapture::record;
    options.log_context = log;
    return options;
}

// Serves one request from `fd` the way a service would (echo), returning
// what cmi_server_read said.
int serve_one(cmi_server *server, int fd) {
    cmi_request request{};
    const int read = cmi_server_read(server, fd, &request);
    if (read == CMI_READ_REQUEST) {
        EXPECT_EQ(cmi_server_reply(server, fd, &request, 0, request.payload, request.length), 0);
    }
    return read;
}

int accept_one(cmi_server *server) {
    pollfd p{server->listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return CMI_ACCEPT_NONE;
    return cmi_server_accept(server);
}

void expect_served(cmi_server *server, const std::string &path) {
    const int client = cmi_test::connect_raw(path);
    ASSERT_GE(client, 0);
    const int fd = accept_one(server);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(cmi_test::send_datagram(client, cmi_test::request_bytes(7977, 1, 5, Bytes(272, 0xab))));
    EXPECT_EQ(serve_one(server, fd), CMI_READ_REQUEST);
    Bytes reply;
    bool closed = false;
    ASSERT_TRUE(cmi_test::receive_datagram(client, 2000, &reply, &closed));
    ASSERT_FALSE(closed);
    EXPECT_EQ(cmi_test::header_of(reply).result, 0);
    EXPECT_EQ(reply.size(), CMI_FRAME_HEADER_SIZE + 272);
    ::close(client);
    cmi_server_close_client(server, fd);
}

TEST(CmiServer, ListensWithItsDirectoryAndModes) {
    struct Case {
        const char *name;
        int mode_option;
        unsigned file_mode;
    };
    for (const Case &c : {Case{"default mode", -1, 0600}, Case{"mode chosen by the service", 0660, 0660}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("run/vorlan/svc.sock");
        std::filesystem::create_directory(dir.file("run"));
        LogCapture log;
        cmi_server server{};
        const cmi_server_options options = options_for(&log, c.mode_option);
        ::umask(0077);
        ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
        ::umask(0022);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("run/vorlan").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "parent directory created 0755 whatever the umask";
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.file_mode);
        expect_served(&server, path);
        cmi_server_close(&server);
        EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes the socket file";
        cmi_server_close(&server);  // a second close is harmless
    }
}

TEST(CmiServer, WhatIsInTheWayOfTheSocket) {
    struct Case {
        const char *name;
        std::function<int(const std::string &path)> arrange;  // returns a descriptor to close afterwards, or -1
        bool opens;
        const char *logged;
    };
    auto bound_socket = [](const std::string &path, bool listening) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        return fd;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const std::string &) { return -1; }, true, nullptr},
        {"stale socket of a killed service",
         [&](const std::string &path) {
             ::close(bound_socket(path, false));
             return -1;
         },
         true, nullptr},
        {"another live service", [&](const std::string &path) { return bound_socket(path, true); }, false,
         "another process is listening"},
        {"a regular file",
         [](const std::string &path) {
             std::FILE *f = std::fopen(path.c_str(), "w");
             std::fclose(f);
             return -1;
         },
         false, "not a socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("svc.sock");
        const int keep = c.arrange(path);
        LogCapture log;
        cmi_server server{};
        const cmi_server_options options = options_for(&log);
        EXPECT_EQ(cmi_server_open(&server, path.c_str(), &options), c.opens ? 0 : -1);
        if (c.opens) expect_served(&server, path);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.mentions(c.logged)) << (log.lines.empty() ? "" : log.lines[0]);
        }
        if (!c.opens) {
            EXPECT_TRUE(std::filesystem::exists(path)) << "what was in the way is left alone";
        }
        cmi_server_close(&server);
        if (keep >= 0) ::close(keep);
    }
}

TEST(CmiServer, RefusesUnusablePaths) {
    const std::vector<std::string> paths = {"", std::string(200, 'x'), "/proc/self/status/cmi.sock"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        LogCapture log;
        cmi_server server{};
        const cmi_server_options options = options_for(&log);
        EXPECT_EQ(cmi_server_open(&server, path.c_str(), &options), -1);
        EXPECT_FALSE(log.lines.empty());
        cmi_server_close(&server);
    }
}

TEST(CmiServer, CloseLeavesASuccessorsSocketAlone) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    const cmi_server_options options = options_for(&log);
    cmi_server old_server{}, successor{};
    ASSERT_EQ(cmi_server_open(&old_server, path.c_str(), &options), 0);
    ::unlink(path.c_str());  // e.g. removed by an operator
    ASSERT_EQ(cmi_server_open(&successor, path.c_str(), &options), 0);
    cmi_server_close(&old_server);
    EXPECT_TRUE(std::filesystem::exists(path));
    expect_served(&successor, path);
    cmi_server_close(&successor);
}

TEST(CmiServer, MalformedRequestsAreAnsweredOrClosedAndServiceGoesOn) {
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;
        int read;  // what cmi_server_read says
    };
    auto header = [](Bytes &b) { return reinterpret_cast<cmi_frame_header *>(b.data()); };
    const std::vector<Case> cases = {
        {"well-formed", [](Bytes &) {}, CMI_READ_REQUEST},
        {"wrong version", [&](Bytes &b) { header(b)->version = 0; }, CMI_READ_MALFORMED},
        {"wrong header size", [&](Bytes &b) { header(b)->header_size = 40; }, CMI_READ_MALFORMED},
        {"a reply instead of a request", [&](Bytes &b) { header(b)->kind = CMI_KIND_REPLY; }, CMI_READ_MALFORMED},
        {"payload cut short", [](Bytes &b) { b.resize(b.size() - 1); }, CMI_READ_MALFORMED},
        {"payload longer than announced", [](Bytes &b) { b.push_back(0); }, CMI_READ_MALFORMED},
        {"payload above the limit",
         [&](Bytes &b) {
             b.resize(CMI_FRAME_MAX + 1);
             header(b)->payload_length = CMI_MAX_PAYLOAD + 1;
         },
         CMI_READ_MALFORMED},
        {"shorter than a header", [](Bytes &b) { b.resize(CMI_FRAME_HEADER_SIZE - 1); }, CMI_READ_CLOSE},
        {"wrong magic", [&](Bytes &b) { header(b)->magic = 0x0badf00d; }, CMI_READ_CLOSE},
        {"empty datagram", [](Bytes &b) { b.clear(); }, CMI_READ_CLOSE},
    };
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int client = cmi_test::connect_raw(path);
        ASSERT_GE(client, 0);
        const int fd = accept_one(&server);
        ASSERT_GE(fd, 0);
        Bytes request = cmi_test::request_bytes(7977, 2, 4711, Bytes(272, 0x5a));
        header(request)->queue = 99;
        c.spoil(request);
        ASSERT_TRUE(cmi_test::send_datagram(client, request));
        EXPECT_EQ(serve_one(&server, fd), c.read);
        if (c.read == CMI_READ_CLOSE) cmi_server_close_client(&server, fd);

        Bytes reply;
        bool closed = false;
        ASSERT_TRUE(cmi_test::receive_datagram(client, 2000, &reply, &closed));
        if (c.read == CMI_READ_CLOSE) {
            EXPECT_TRUE(closed);
        } else {
            ASSERT_FALSE(closed);
            cmi_frame_header answer{};
            ASSERT_EQ(cmi_frame_parse(reply.data(), reply.size(), CMI_KIND_REPLY, &answer), CMI_FRAME_OK);
            EXPECT_EQ(answer.sequence, 4711u);
            EXPECT_EQ(answer.opcode, 7977u);
            EXPECT_EQ(answer.msg_type, 2u);
            EXPECT_EQ(answer.queue, 99u);
            EXPECT_EQ(answer.result, c.read == CMI_READ_REQUEST ? 0 : CMI_ERR_PROTOCOL);
            EXPECT_EQ(answer.payload_length, c.read == CMI_READ_REQUEST ? 272u : 0u);
            // The same client goes on being served after a malformed request.
            ASSERT_TRUE(cmi_test::send_datagram(client, cmi_test::request_bytes(7977, 1, 4712, Bytes(8, 1))));
            EXPECT_EQ(serve_one(&server, fd), CMI_READ_REQUEST);
            ASSERT_TRUE(cmi_test::receive_datagram(client, 2000, &reply, &closed));
            EXPECT_EQ(cmi_test::header_of(reply).sequence, 4712u);
            cmi_server_close_client(&server, fd);
        }
        ::close(client);
        if (c.read != CMI_READ_REQUEST) {
            EXPECT_TRUE(log.mentions("malformed request"));
        }
        expect_served(&server, path);  // and another client is served
    }
    EXPECT_EQ(server.clients, 0u);
    cmi_server_close(&server);
}

TEST(CmiServer, ADeadlineThatPassedBeforeTheReadKeepsTheRequestFromTheService) {
    constexpr int64_t kMs = 1000000;
    struct Case {
        const char *name;
        int64_t deadline_from_now_ms;  // when the request is sent; 0: no deadline
        int read_after_ms;             // the service is busy this long before it reads
        int read;
        int32_t result;                // the channel's own answer, when it gives one
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"ahead by a call's bound", 300, 0, CMI_READ_REQUEST, 0, nullptr},
        {"ahead by the longest bound", 60000, 0, CMI_READ_REQUEST, 0, nullptr},
        {"sent in time, read after it passed (the service was stopped)", 20, 60, CMI_READ_ANSWERED,
         CMI_ERR_TIMEOUT, "deadline passed"},
        {"already passed when sent", -1, 0, CMI_READ_ANSWERED, CMI_ERR_TIMEOUT, "deadline passed"},
        {"further ahead than any bound", 62000, 0, CMI_READ_ANSWERED, CMI_ERR_PROTOCOL, "further than any call"},
        {"no deadline", 0, 0, CMI_READ_ANSWERED, CMI_ERR_PROTOCOL, "without a deadline"},
    };
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        const int client = cmi_test::connect_raw(path);
        ASSERT_GE(client, 0);
        const int fd = accept_one(&server);
        ASSERT_GE(fd, 0);
        Bytes request = cmi_test::request_bytes(7977, 3, 4711, Bytes(272, 0x5a));
        const uint64_t deadline =
            c.deadline_from_now_ms == 0 ? 0 : cmi_monotonic_ns() + static_cast<uint64_t>(c.deadline_from_now_ms * kMs);
        std::memcpy(request.data() + offsetof(cmi_frame_header, deadline_ns), &deadline, sizeof deadline);
        ASSERT_TRUE(cmi_test::send_datagram(client, request));
        if (c.read_after_ms > 0) ::usleep(static_cast<useconds_t>(c.read_after_ms) * 1000);

        cmi_request read{};
        EXPECT_EQ(cmi_server_read(&server, fd, &read), c.read);
        if (c.read == CMI_READ_REQUEST) {
            EXPECT_EQ(read.deadline_ns, deadline) << "the service sees the caller's deadline";
            EXPECT_EQ(cmi_server_reply(&server, fd, &read, 0, nullptr, 0), 0);
        }
        Bytes reply;
        bool closed = false;
        ASSERT_TRUE(cmi_test::receive_datagram(client, 2000, &reply, &closed));
        ASSERT_FALSE(closed);
        cmi_frame_header answer{};
        ASSERT_EQ(cmi_frame_parse(reply.data(), reply.size(), CMI_KIND_REPLY, &answer), CMI_FRAME_OK);
        EXPECT_EQ(answer.sequence, 4711u);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(answer.deadline_ns, deadline) << "echoed";
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.mentions(c.logged)) << (log.lines.empty() ? "nothing logged" : log.lines[0]);
        }
        // The connection goes on serving requests in time.
        ASSERT_TRUE(cmi_test::send_datagram(client, cmi_test::request_bytes(7977, 1, 4712, Bytes(8, 1))));
        EXPECT_EQ(serve_one(&server, fd), CMI_READ_REQUEST);
        cmi_server_close_client(&server, fd);
        ::close(client);
    }
    cmi_server_close(&server);
}

TEST(CmiServer, RequestOfTheVersionBeforeDeadlinesIsRefusedInItsOwnLayout) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    const int client = cmi_test::connect_raw(path);
    ASSERT_GE(client, 0);
    const int fd = accept_one(&server);
    ASSERT_GE(fd, 0);
    for (size_t payload : {size_t{272}, size_t{0}}) {
        SCOPED_TRACE(payload);
        // Version 1: the first 52 bytes of today's header, then the payload.
        cmi_frame_header old = cmi_frame_make(CMI_KIND_REQUEST, 7977, 3, 99, static_cast<uint32_t>(payload));
        old.version = CMI_FRAME_VERSION_1;
        old.header_size = CMI_FRAME_COMMON_SIZE;
        old.queue = 7;
        Bytes request(CMI_FRAME_COMMON_SIZE + payload, 0x33);
        std::memcpy(request.data(), &old, CMI_FRAME_COMMON_SIZE);
        ASSERT_TRUE(cmi_test::send_datagram(client, request));
        EXPECT_EQ(serve_one(&server, fd), CMI_READ_ANSWERED);

        Bytes reply;
        bool closed = false;
        ASSERT_TRUE(cmi_test::receive_datagram(client, 2000, &reply, &closed));
        ASSERT_FALSE(closed);
        ASSERT_EQ(reply.size(), CMI_FRAME_COMMON_SIZE) << "a version 1 reply: header only";
        cmi_frame_header answer{};
        std::memcpy(&answer, reply.data(), CMI_FRAME_COMMON_SIZE);
        EXPECT_EQ(answer.magic, CMI_FRAME_MAGIC);
        EXPECT_EQ(answer.version, CMI_FRAME_VERSION_1);
        EXPECT_EQ(answer.header_size, CMI_FRAME_COMMON_SIZE);
        EXPECT_EQ(answer.kind, CMI_KIND_REPLY);
        EXPECT_EQ(answer.sequence, 99u);
        EXPECT_EQ(answer.queue, 7u);
        EXPECT_EQ(answer.result, CMI_ERR_PROTOCOL);
        EXPECT_EQ(answer.payload_length, 0u);
    }
    EXPECT_TRUE(log.mentions("frame version 1"));
    ASSERT_TRUE(cmi_test::send_datagram(client, cmi_test::request_bytes(7977, 1, 100, Bytes(8, 1))));
    EXPECT_EQ(serve_one(&server, fd), CMI_READ_REQUEST);
    cmi_server_close_client(&server, fd);
    ::close(client);
    cmi_server_close(&server);
}

// Every kind of refusal line of one client counts against one bound per
// connection, the service's own refusals too: the first
// CMI_SERVER_REFUSAL_LINES are logged, the last of them says so, the rest
// are counted and their number is logged when the client is closed. Another
// client, and a later connection on the same descriptor, have bounds of
// their own.
TEST(CmiServer, RefusalLinesAreBoundedPerClient) {
    constexpr uint64_t kMs = 1000000;
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    auto late = [] {
        Bytes b = cmi_test::request_bytes(7977, 3, 1, Bytes(272, 0));
        const uint64_t deadline = cmi_monotonic_ns() - kMs;
        std::memcpy(b.data() + offsetof(cmi_frame_header, deadline_ns), &deadline, sizeof deadline);
        return b;
    };
    auto far_ahead = [] {
        Bytes b = cmi_test::request_bytes(7977, 3, 1, Bytes(272, 0));
        const uint64_t deadline = cmi_monotonic_ns() + 100000 * kMs;
        std::memcpy(b.data() + offsetof(cmi_frame_header, deadline_ns), &deadline, sizeof deadline);
        return b;
    };
    auto bad_version = [] {
        Bytes b = cmi_test::request_bytes(7977, 3, 1, Bytes(272, 0));
        reinterpret_cast<cmi_frame_header *>(b.data())->version = 9;
        return b;
    };
    const std::vector<Bytes> kinds = {late(), bad_version(), far_ahead()};
    const int client = cmi_test::connect_raw(path);
    const int fd = accept_one(&server);
    const int other_client = cmi_test::connect_raw(path);
    const int other = accept_one(&server);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    auto refuse_on = [&](int socket, int served, const Bytes &request) {
        ASSERT_TRUE(cmi_test::send_datagram(socket, request));
        EXPECT_EQ(serve_one(&server, served), CMI_READ_ANSWERED);
        Bytes reply;
        bool closed = false;
        ASSERT_TRUE(cmi_test::receive_datagram(socket, 2000, &reply, &closed));
    };
    auto lines_of = [&](int which) {
        const std::string mark = "client fd " + std::to_string(which);
        std::vector<std::string> found;
        for (const std::string &line : log.lines)
            if (line.find(mark + ":") != std::string::npos || line.find(mark + " ") != std::string::npos)
                found.push_back(line);
        return found;
    };
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        refuse_on(client, fd, kinds[i % kinds.size()]);
        if (i == 20) {
            EXPECT_EQ(cmi_server_count_refusal(&server, fd), CMI_REFUSAL_UNLOGGED) << "the service's";
        }
    }
    refuse_on(other_client, other, late());
    std::vector<std::string> lines = lines_of(fd);
    ASSERT_EQ(lines.size(), size_t{CMI_SERVER_REFUSAL_LINES});
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool suffixed = lines[i].ends_with(CMI_SERVER_REFUSAL_LAST_SUFFIX);
        EXPECT_EQ(suffixed, i + 1 == lines.size()) << lines[i];
    }
    EXPECT_EQ(lines_of(other).size(), 1u) << "another client has its own bound";

    cmi_server_close_client(&server, fd);
    ::close(client);
    lines = lines_of(fd);
    ASSERT_EQ(lines.size(), size_t{CMI_SERVER_REFUSAL_LINES} + 1);
    EXPECT_EQ(lines.back(), "client fd " + std::to_string(fd) + " closed: " +
                                std::to_string(kRounds + 1 - CMI_SERVER_REFUSAL_LINES) +
                                " further refusal(s) of it not logged");

    // A client within its bound leaves no count line; a new connection
    // starts its own bound, whatever descriptor it gets.
    const size_t before = log.lines.size();
    cmi_server_close_client(&server, other);
    ::close(other_client);
    EXPECT_EQ(log.lines.size(), before);
    const int again_client = cmi_test::connect_raw(path);
    const int again = accept_one(&server);
    ASSERT_GE(again, 0);
    log.lines.clear();
    refuse_on(again_client, again, late());
    EXPECT_EQ(cmi_server_count_refusal(&server, again), CMI_REFUSAL_LOG);
    EXPECT_EQ(lines_of(again).size(), 1u);
    cmi_server_close_client(&server, again);
    ::close(again_client);
    cmi_server_close(&server);
}

TEST(CmiServer, ReadsNothingWhenNothingIsThereAndSeesHangUp) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    EXPECT_EQ(cmi_server_accept(&server), CMI_ACCEPT_NONE);
    const int client = cmi_test::connect_raw(path);
    const int fd = accept_one(&server);
    ASSERT_GE(fd, 0);
    cmi_request request{};
    EXPECT_EQ(cmi_server_read(&server, fd, &request), CMI_READ_NONE);
    ::close(client);
    EXPECT_EQ(cmi_server_read(&server, fd, &request), CMI_READ_CLOSE);
    cmi_server_close_client(&server, fd);
    cmi_server_close(&server);
}

TEST(CmiServer, CountsItsClients) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    std::vector<int> clients, fds;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(cmi_test::connect_raw(path));
        fds.push_back(accept_one(&server));
        ASSERT_GE(fds.back(), 0);
    }
    EXPECT_EQ(server.clients, 3u);
    EXPECT_EQ(cmi_server_accept(&server), CMI_ACCEPT_NONE);
    cmi_server_close_client(&server, fds[1]);
    EXPECT_EQ(server.clients, 2u);
    cmi_server_close_client(&server, fds[0]);
    cmi_server_close_client(&server, fds[2]);
    EXPECT_EQ(server.clients, 0u);
    for (int c : clients) ::close(c);
    cmi_server_close(&server);
}

TEST(CmiServer, ClientThatDoesNotReadItsRepliesIsDropped) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    const int client = cmi_test::connect_raw(path);
    const int fd = accept_one(&server);
    ASSERT_GE(fd, 0);
    const Bytes request = cmi_test::request_bytes(7977, 1, 1, Bytes(1024, 7));
    bool dropped = false;
    for (int i = 0; i < 100000 && !dropped; ++i) {
        ASSERT_TRUE(cmi_test::send_datagram(client, request)) << i;
        cmi_request read{};
        ASSERT_EQ(cmi_server_read(&server, fd, &read), CMI_READ_REQUEST);
        dropped = cmi_server_reply(&server, fd, &read, 0, read.payload, read.length) != 0;
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(log.mentions("does not read its replies"));
    cmi_server_close_client(&server, fd);
    ::close(client);
    expect_served(&server, path);
    cmi_server_close(&server);
}

// Connects from a child process running as `uid` and reports, as the child's
// exit status, 0 when the server hung up on it and 1 when it was answered.
pid_t connect_as(uid_t uid, const std::string &path) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = cmi_test::connect_raw(path);
    if (fd < 0) ::_exit(2);
    const Bytes request = cmi_test::request_bytes(7977, 1, 1, Bytes(4, 1));
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(4);
    unsigned char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(n > 0 ? 1 : 0);
}

TEST(CmiServer, ChecksThePeersUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    struct Case {
        const char *name;
        uid_t uid;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"root", 0, true},
        {"a uid named in channel.peer_uids", cmi_test::kExtraPeerUid, true},
        {"any other uid", 65534, false},
    };
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    const cmi_server_options options = options_for(&log, 0666);
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = connect_as(c.uid, path);
        ASSERT_GT(child, 0);
        const int fd = accept_one(&server);
        if (c.accepted) {
            ASSERT_GE(fd, 0);
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            EXPECT_EQ(serve_one(&server, fd), CMI_READ_REQUEST);
            cmi_server_close_client(&server, fd);
        } else {
            EXPECT_EQ(fd, CMI_ACCEPT_REFUSED);
            EXPECT_TRUE(log.mentions("refused client pid " + std::to_string(child) + " uid 65534"));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.accepted ? 1 : 0);
    }
    EXPECT_EQ(server.clients, 0u);
    cmi_server_close(&server);
}

// Connects from a child running as `uid` with primary group `gid` and the
// supplementary groups `extra`; exit status as connect_as.
pid_t connect_with_ids(uid_t uid, gid_t gid, std::vector<gid_t> extra, const std::string &path) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(extra.size(), extra.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = cmi_test::connect_raw(path);
    if (fd < 0) ::_exit(2);
    const Bytes request = cmi_test::request_bytes(7977, 1, 1, Bytes(4, 1));
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(4);
    unsigned char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(n > 0 ? 1 : 0);
}

// Peers by user and group name, the socket file's group, and names that do
// not exist. Uses Debian's base accounts: user daemon (uid 1), group sys (gid 3).
TEST(CmiServer, AcceptsPeersByUserAndGroupName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> extra;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a user of channel.peer_users, by name", 1, 1, {}, true},
        {"a user of channel.peer_users, by number", 65531, 65531, {}, true},
        {"primary group in channel.peer_groups", 65532, 3, {}, true},
        {"supplementary group in channel.peer_groups", 65532, 65532, {3}, true},
        {"neither", 65532, 65532, {65530}, false},
    };
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    cmi_server_options options = options_for(&log, 0666);
    options.socket_group = "sys";
    options.peer_users = "daemon, no-such-user-here ,65531";
    options.peer_groups = "sys,no-such-group-here";
    ASSERT_EQ(cmi_server_open(&server, path.c_str(), &options), 0);
    EXPECT_TRUE(log.mentions("channel.peer_users: no user named no-such-user-here on this system; left out"));
    EXPECT_TRUE(log.mentions("channel.peer_groups: no group named no-such-group-here on this system; left out"));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 3u) << "the socket file belongs to channel.socket_group";
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = connect_with_ids(c.uid, c.gid, c.extra, path);
        ASSERT_GT(child, 0);
        const int fd = accept_one(&server);
        if (c.accepted) {
            ASSERT_GE(fd, 0);
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            EXPECT_EQ(serve_one(&server, fd), CMI_READ_REQUEST);
            cmi_server_close_client(&server, fd);
        } else {
            EXPECT_EQ(fd, CMI_ACCEPT_REFUSED);
            EXPECT_TRUE(log.mentions("refused client pid " + std::to_string(child) + " uid 65532 gid 65532"));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.accepted ? 1 : 0);
    }
    cmi_server_close(&server);
}

TEST(CmiServer, RefusesToListenWithASocketGroupThatDoesNotExist) {
    TempDir dir;
    const std::string path = dir.file("svc.sock");
    LogCapture log;
    cmi_server server{};
    cmi_server_options options = options_for(&log);
    options.socket_group = "no-such-group-here";
    EXPECT_EQ(cmi_server_open(&server, path.c_str(), &options), -1);
    EXPECT_TRUE(log.mentions("channel.socket_group no-such-group-here is no group on this system"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
