// The real imagecheckd binary on a temporary socket, spoken to through the
// platform's real request channel (cmi_req_resp) and through raw sockets
// that misbehave. Each test starts its own daemon at the same socket path
// (the channel reads its settings once per process) and stops it.
//
// argv[1] is the daemon binary, argv[2] the samples folder (catalog and
// images).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check/check_engine.h"
#include "cmi_channel.h"
#include "cmi_frame.h"
#include "imgchk_version.h"
#include "imagecheckd_result.h"
#include "wire_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire_test::op_request;
using wire_test::read_op_reply;
using wire_test::read_results_key;
using wire_test::read_text;
using wire_test::results_request;
using wire_test::ResultsKey;

// Runs the daemon as a child process and talks to it over its Unix socket. call() sends requests
// through the platform's channel, while raw_connect(), frame() and raw_reply() build and read
// packets by hand to show what a misbehaving client gets. main() prepares the temporary folder,
// the socket path and the platform settings before the first call, and the tests find them in the
// globals. A Daemon object owns its child and kills it when it goes out of scope, which frees the
// shared socket path for the next test, so the tests have to run one after another.
constexpr uint32_t kOp = MTS_OPC_CONFCHECK_IMAGE_CHECK;
constexpr uint32_t kResults = MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT;
constexpr auto kBound = 10s;  // guard of every wait; never reached when things work

// Set by main before the tests run and only read afterwards. The samples folder and g_dir are also
// the storage roots that main writes into the platform settings.
std::string g_binary;
fs::path g_samples;
fs::path g_dir;
std::string g_socket;

// ---------------------------------------------------------------- the daemon process

struct Exit {
    // False both when a signal ended the process and when the wait ran out; status is then -1.
    bool exited = false;
    int status = -1;
};

// Waits for `pid` to end, at most `bound`.
Exit wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        // Does not block, so that a daemon that hangs costs the test its bound and not the whole
        // run.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // A child killed by a signal is reaped here but reported as not exited, so a crash fails
        // the tests that ask for a normal exit.
        if (got == pid) return Exit{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        // After a timeout the child is still running and unreaped, so the caller has to keep its
        // pid.
        if (got < 0 || std::chrono::steady_clock::now() > deadline) return Exit{};
        std::this_thread::sleep_for(10ms);
    }
}

// Gives "" for a file that does not exist, so err() can be asked before the child has created its
// file.
std::string slurp(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Handle of one spawned daemon. It owns the child while pid is positive, and the read end of the
// pipe from its standard output. Code that reaps the child itself must set pid to -1, because the
// system may give the number to another process, which kill_hard() would then hit.
struct Daemon {
    pid_t pid = -1;
    int out_fd = -1;  // its standard output
    std::string out;  // what it printed so far
    fs::path err_path;

    // A failed ASSERT returns from the test early; this keeps its daemon from living on at the
    // socket path the next test uses.
    ~Daemon() { kill_hard(); }

    void kill_hard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // Waits for the end after the signal, so that the process is gone and reaped before
            // another one starts.
            wait_exit(pid, kBound);
            pid = -1;
        }
        if (out_fd >= 0) ::close(out_fd);
        out_fd = -1;
    }

    std::string err() const { return slurp(err_path); }

    // Reads standard output until `line` appears or the output ends.
    bool wait_for_line(const std::string &line) {
        // Fixed once for the whole wait: each poll() gets only the time that is left, so output
        // arriving in small pieces cannot stretch it.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        // The newline is part of the search, so a line that has arrived only in part does not
        // count. Output is kept in `out`, and a line that came with an earlier read is found
        // without reading again.
        while (out.find(line + "\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            // 0 means that no process holds the write end any longer, so the line can no longer
            // come.
            if (n <= 0) return false;
            out.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // SIGTERM or SIGINT, then the exit.
    Exit stop(int signo = SIGTERM) {
        ::kill(pid, signo);
        const Exit e = wait_exit(pid, kBound);
        // After a timeout the pid is kept, and the destructor kills the process.
        if (e.exited) pid = -1;
        return e;
    }
};

// Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop when it fails.
void spawn(Daemon *d, const std::vector<std::string> &args) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the daemon. The copies dup2() makes in
    // the child do not carry the flag, so standard output and standard error survive execv().
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    static int count = 0;
    // A file of its own for each process, so err() does not show messages of an earlier daemon.
    d->err_path = g_dir / ("stderr." + std::to_string(++count));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        const int err = ::open(d->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        // execv() needs the null pointer at the end. When it fails, the child leaves through
        // _exit(127), which does not flush the stdio buffers copied from the test or run its exit
        // handlers.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(g_binary.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(g_binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now; while it was open, wait_for_line()
    // could not see the end of the output.
    d->pid = pid;
    d->out_fd = pipe_fds[0];
}

// Replaces a file of the same name. The stream is closed before the path is returned, so a daemon
// started with it reads the complete text.
fs::path write_config(const std::string &name, const std::string &text) {
    const fs::path path = g_dir / name;
    std::ofstream(path) << text;
    return path;
}

// A fresh database for each daemon, so that no test sees another's checks.
std::string database_line() {
    static int databases = 0;
    return "database = " + (g_dir / ("operations-" + std::to_string(++databases) + ".db")).string() + "\n";
}

// As a default argument of start() this runs anew for each call, so each daemon started that way
// gets the next database name. BoundsItsClientsByDroppingTheIdlest counts on the limit of 4
// clients.
std::string default_config_text() {
    return "catalog = " + (g_dir / "catalog.json").string() + "\nmax_operations = 16\nmax_clients = 4\n" +
           database_line();
}

// Starts the daemon in the foreground with `config_text` and waits for its
// ready line.
void start(Daemon *d, const std::string &config_text = default_config_text()) {
    const fs::path config = write_config("imagecheckd.conf", config_text);
    // In the foreground the daemon stays the process that was forked, so its pid can be signalled
    // and waited for.
    spawn(d, {"--config", config.string(), "--socket", g_socket, "--foreground"});
    // Requests sent before this line could arrive while the socket does not exist yet.
    ASSERT_TRUE(d->wait_for_line("imagecheckd: ready on " + g_socket))
        << "stdout: " << d->out << "\nstderr: " << d->err();
}

// ---------------------------------------------------------------- requests through the real channel

struct Answer {
    int result = -1;
    std::vector<uint8_t> payload;
};

Answer call(uint32_t opcode, uint32_t msg_type, const std::vector<uint8_t> &request) {
    // Only the two reading types bring back a record; the others pass no place for a reply.
    const bool read = msg_type == IMGCHK_MSG_GET || msg_type == IMGCHK_MSG_GETNEXT;
    void *reply = nullptr;
    // Goes in as the length of the request and comes back as the length of the reply.
    uint32_t length = static_cast<uint32_t>(request.size());
    Answer a;
    a.result = cmi_req_resp(opcode, msg_type, request.data(), read ? &reply : nullptr, &length, 0, 0, 956, 1, 5);
    if (reply != nullptr) {
        a.payload.assign(static_cast<uint8_t *>(reply), static_cast<uint8_t *>(reply) + length);
        // The reply buffer belongs to the caller, so it is copied and then released.
        std::free(reply);
    }
    return a;
}

// Polls the operation's status until the check has ended; nullopt when it
// has not within the bound, or the operation is gone.
std::optional<uint32_t> final_status(uint32_t index) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const Answer a = call(kOp, IMGCHK_MSG_GET, op_request(index));
        // An empty optional equals no status, so a caller's EXPECT_EQ fails without a separate
        // check.
        if (a.result != 0 || a.payload.size() != sizeof(ImageCheckOpEntry)) return std::nullopt;
        const uint32_t status = read_op_reply(a.payload.data()).status;
        if (status != static_cast<uint32_t>(imagecheckd::CheckStatus::InProgress)) return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::vector<ResultsKey> walk_results() {
    std::vector<ResultsKey> keys;
    // Read-next gives the first row after the key it is sent, and 0.0.0 lies before the first one.
    // Each key returned is the start of the next request.
    ResultsKey at{0, 0, 0};
    // The bound ends the walk even if the daemon kept returning the same key.
    for (int i = 0; i < 1000; ++i) {
        const Answer a = call(kResults, IMGCHK_MSG_GETNEXT, results_request(at.index, at.feature, at.cap));
        if (a.result != 0) break;
        at = read_results_key(a.payload.data());
        keys.push_back(at);
    }
    return keys;
}

// ---------------------------------------------------------------- raw clients

int raw_connect() {
    // A SOCK_SEQPACKET socket keeps message boundaries: one send() is one frame, and one recv()
    // takes one whole reply.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most its size less one is copied, so the path always ends
    // in a null byte.
    std::strncpy(addr.sun_path, g_socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> frame(uint32_t opcode, uint32_t msg_type, const std::vector<uint8_t> &payload,
                           uint32_t sequence = 7) {
    // The header states the true payload size; a test that wants a mismatch cuts the finished
    // frame afterwards.
    cmi_frame_header h = cmi_frame_make(CMI_KIND_REQUEST, opcode, msg_type, sequence,
                                        static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> out(sizeof h + payload.size());
    std::memcpy(out.data(), &h, sizeof h);
    // An empty vector may have a null data pointer, which memcpy() must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(out.data() + sizeof h, payload.data(), payload.size());
    return out;
}

// The result of the reply to a raw frame, or nullopt when the daemon closed
// the connection (or nothing came within the bound).
std::optional<int32_t> raw_reply(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return std::nullopt;
    // Room for the largest frame, since the rest of a packet that does not fit would be lost.
    std::vector<uint8_t> buf(CMI_FRAME_MAX);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Covers a closed connection (0), an error (-1) and a packet too short for a header. The cast
    // keeps the comparison signed; unsigned, -1 would pass as a huge length.
    if (n < static_cast<ssize_t>(CMI_FRAME_HEADER_SIZE)) return std::nullopt;
    cmi_frame_header h;
    std::memcpy(&h, buf.data(), sizeof h);
    return h.result;
}

// True when the daemon has closed `fd` (EOF within the bound).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return false;
    char c;
    // Only 0 means closed. An unread reply still in the socket makes this return 1, so a test has
    // to read its replies before asking.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool still_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Without waiting, no event may be pending: a reply counts against it just as a hang-up does,
    // so this suits only connections that have sent nothing.
    return ::poll(&p, 1, 0) == 0;
}

// ---------------------------------------------------------------- tests

TEST(Daemon, ServesOperationsAndTheirFindings) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d));
    const std::string compatible = (g_samples / "images" / "compatible.img").string();
    const std::string incompatible = (g_samples / "images" / "incompatible.img").string();
    const std::string missing = (g_dir / "no-such.img").string();

    // The indexes are added out of order (30, 10, 0xffffffff), so the walk below shows sorting and
    // not the order of arrival.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(30, missing, 4)).result, 0);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(10, compatible, 4)).result, 0);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(0xffffffffu, incompatible, 1)).result, 0);
    // Index 10 is held, so a second ADD is refused even with another image; the GET further down
    // finds the first image still there.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(10, incompatible, 4)).result, IMGCHKD_ERR_EXISTS);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(0, compatible, 4)).result, IMGCHKD_ERR_BAD_INDEX);

    // Read-next from 0 walks the operations in ascending order.
    std::vector<uint32_t> walked;
    uint32_t at = 0;
    // The size limit ends the loop if the walk does not move on.
    for (Answer a; (a = call(kOp, IMGCHK_MSG_GETNEXT, op_request(at))).result == 0 && walked.size() < 10;) {
        ASSERT_EQ(a.payload.size(), sizeof(ImageCheckOpEntry));
        at = read_op_reply(a.payload.data()).index;
        walked.push_back(at);
    }
    // The largest index comes last and the walk ends after it, so the search for the next one must
    // not wrap around to 0.
    EXPECT_EQ(walked, (std::vector<uint32_t>{10, 30, 0xffffffffu}));
    const Answer held = call(kOp, IMGCHK_MSG_GET, op_request(10));
    ASSERT_EQ(held.result, 0);
    EXPECT_EQ(read_op_reply(held.payload.data()).image_name, compatible);
    EXPECT_EQ(read_op_reply(held.payload.data()).entry_status, 1);  // active
    // 11 lies between the held 10 and 30: GET matches exactly and does not move on to the next
    // operation.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(11)).result, IMGCHKD_ERR_NOT_FOUND);

    using imagecheckd::CheckStatus;
    // Waiting for all three to end comes before the findings are read, as a check still running
    // might not have stored its own.
    EXPECT_EQ(final_status(10), static_cast<uint32_t>(CheckStatus::Compatible));
    EXPECT_EQ(final_status(0xffffffffu), static_cast<uint32_t>(CheckStatus::Incompatible));
    EXPECT_EQ(final_status(30), static_cast<uint32_t>(CheckStatus::Failed));

    // The failed check has its one finding at 1.1; the incompatible image
    // has findings after it; the compatible one has none.
    const Answer why = call(kResults, IMGCHK_MSG_GET, results_request(30, 1, 1));
    ASSERT_EQ(why.result, 0);
    ASSERT_EQ(why.payload.size(), sizeof(ImgChkResultsEntry));
    EXPECT_EQ(read_text(why.payload.data(), offsetof(ImgChkResultsEntry, featureName), IMGCHK_TEXT_SIZE),
              "imagecheckd");
    EXPECT_NE(read_text(why.payload.data(), offsetof(ImgChkResultsEntry, detailText), IMGCHK_DETAIL_SIZE)
                  .find("no-such.img"),
              std::string::npos);
    const std::vector<ResultsKey> rows = walk_results();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.front(), (ResultsKey{30, 1, 1}));
    for (size_t i = 1; i < rows.size(); ++i) {
        // All rows after the first belong to the incompatible image, so there is none for
        // operation 10.
        EXPECT_EQ(rows[i].index, 0xffffffffu);
        // Strictly ascending by index, then feature, then capability, which also rules out a row
        // given twice.
        EXPECT_TRUE(std::tie(rows[i - 1].index, rows[i - 1].feature, rows[i - 1].cap) <
                    std::tie(rows[i].index, rows[i].feature, rows[i].cap));
    }

    // DELETE takes the findings with it; the index may be added again.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_DELETE, op_request(0xffffffffu)).result, 0);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_DELETE, op_request(0xffffffffu)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(walk_results(), (std::vector<ResultsKey>{{30, 1, 1}}));
    // Now with the compatible image: a status left over from the deleted operation would show as
    // Incompatible.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(0xffffffffu, compatible, 1)).result, 0);
    EXPECT_EQ(final_status(0xffffffffu), static_cast<uint32_t>(CheckStatus::Compatible));

    const Exit e = d.stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0) << d.err();
}

// The daemon reads images beneath the platform's storage roots only (here
// the samples folder and the test's folder): the finding says so and
// nothing about what lies outside.
TEST(Daemon, ReadsImagesOnlyBeneathTheStorageRoots) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d));
    // The link itself lies in g_dir, which is a storage root, but its target does not. Index 40
    // names the outside file directly, index 41 goes through the link.
    const fs::path escape = g_dir / "escape.img";
    fs::create_symlink("/etc/passwd", escape);
    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(40, "/etc/passwd", 4)).result, 0);
    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(41, escape.string(), 4)).result, 0);
    const std::pair<uint32_t, std::string> expected[] = {
        {40, "/etc/passwd is refused: it lies in none of the storage roots"},
        {41, escape.string() + " is refused: it leads outside its storage root " + g_dir.string()},
    };
    for (const auto &[index, detail] : expected) {
        EXPECT_EQ(final_status(index), static_cast<uint32_t>(imagecheckd::CheckStatus::Failed));
        const Answer why = call(kResults, IMGCHK_MSG_GET, results_request(index, 1, 1));
        ASSERT_EQ(why.result, 0);
        // Compares the whole text, so the finding for the link may name the link and its root but
        // not add where it leads.
        EXPECT_EQ(read_text(why.payload.data(), offsetof(ImgChkResultsEntry, detailText), IMGCHK_DETAIL_SIZE), detail);
    }
    fs::remove(escape);
    const Exit e = d.stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0) << d.err();
}

TEST(Daemon, RefusesBadRequestsAndKeepsServingOthers) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d));
    // Operation 5 is the probe of this test: it is asked for after each bad request, and only its
    // presence counts, not the outcome of its check.
    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(5, "/x", 4)).result, 0);

    // Well-formed frames with requests the service does not serve.
    struct Bad {
        uint32_t opcode, msg_type;
        size_t length;
        int result;
    };
    // 1296 bytes are refused for the operations and 272 for the results. The rows with a wrong
    // type or opcode must report that error and not one about the length.
    const Bad bad[] = {
        {kOp, IMGCHK_MSG_GET, 100, IMGCHKD_ERR_BAD_LENGTH},
        {kOp, IMGCHK_MSG_ADD, 1296, IMGCHKD_ERR_BAD_LENGTH},
        {kResults, IMGCHK_MSG_GET, 272, IMGCHKD_ERR_BAD_LENGTH},
        {kOp, 9, 272, IMGCHKD_ERR_BAD_MSG_TYPE},
        {kResults, IMGCHK_MSG_DELETE, 1296, IMGCHKD_ERR_BAD_MSG_TYPE},
        {4242, IMGCHK_MSG_GET, 272, IMGCHKD_ERR_BAD_OPCODE},
    };
    for (const auto &b : bad) {
        std::vector<uint8_t> payload(b.length, 0);
        wire_test::put_be32(payload.data(), 5);  // would name the held operation
        EXPECT_EQ(call(b.opcode, b.msg_type, payload).result, b.result) << b.opcode << "/" << b.msg_type;
    }

    // A raw client sends garbage of every kind, and between each piece the
    // real channel still gets its answer.
    const int garbage = raw_connect();
    ASSERT_GE(garbage, 0);
    const std::vector<std::vector<uint8_t>> pieces = {
        frame(kOp, IMGCHK_MSG_GET, std::vector<uint8_t>(3, 0xff)),  // well-formed frame, short record
        frame(kOp, IMGCHK_MSG_DELETE, std::vector<uint8_t>(271, 0)),
        [] {  // header says more payload than the datagram has
            auto f = frame(kOp, IMGCHK_MSG_ADD, op_request(6, "/y"));
            f.resize(f.size() - 10);
            return f;
        }(),
    };
    for (const auto &piece : pieces) {
        ASSERT_EQ(::send(garbage, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
        const auto result = raw_reply(garbage);
        // The three pieces go over one connection, so a refusal has to leave it open; a closed one
        // would give no result here.
        ASSERT_TRUE(result.has_value());
        EXPECT_NE(*result, 0);
        EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(5)).result, 0);
    }
    // Not a frame at all: the daemon drops that connection only.
    const std::vector<uint8_t> noise = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
    ASSERT_EQ(::send(garbage, noise.data(), noise.size(), MSG_NOSIGNAL), static_cast<ssize_t>(noise.size()));
    EXPECT_TRUE(closed_by_peer(garbage));
    ::close(garbage);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(5)).result, 0);

    // A datagram larger than the channel carries.
    const int big = raw_connect();
    ASSERT_GE(big, 0);
    // The result of the send is not checked, because the system may refuse a packet of this size.
    // What counts is that the other client is still answered.
    std::vector<uint8_t> huge = frame(kOp, IMGCHK_MSG_ADD, std::vector<uint8_t>(CMI_MAX_PAYLOAD + 100, 0x41));
    ::send(big, huge.data(), huge.size(), MSG_NOSIGNAL);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(5)).result, 0);
    ::close(big);

    // Nothing of it reached the store.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(6)).result, IMGCHKD_ERR_NOT_FOUND);
    // Nothing follows 5, so no other index was stored either.
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GETNEXT, op_request(5)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(d.stop().status, 0) << d.err();
}

TEST(Daemon, DropsAClientThatDoesNotReadItsReplies) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d));
    const int greedy = raw_connect();
    ASSERT_GE(greedy, 0);
    // Even with no findings held, each request is answered, if only with a refusal. This client
    // reads none of the answers, so they pile up until the daemon can send no more.
    const auto request = frame(kResults, IMGCHK_MSG_GETNEXT, results_request(0, 0, 0));
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        // Must not block: with a full socket the loop would otherwise stop looking at its
        // deadline.
        const ssize_t n = ::send(greedy, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits up to 50 ms for room. poll() reports a hang-up or an error even though only
            // POLLOUT is asked for, so a drop shows here as well.
            pollfd p{greedy, POLLOUT, 0};
            ::poll(&p, 1, 50);
            if ((p.revents & (POLLHUP | POLLERR)) != 0) dropped = true;
        } else if (n < 0) {
            dropped = true;  // EPIPE / ECONNRESET: the daemon closed it
        }
    }
    EXPECT_TRUE(dropped);
    ::close(greedy);
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(1)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(d.stop().status, 0) << d.err();
}

TEST(Daemon, BoundsItsClientsByDroppingTheIdlest) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d));  // max_clients = 4
    // The channel's own connection is made first and is used between any
    // two new connections, so it is never the idlest.
    ASSERT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(1)).result, IMGCHKD_ERR_NOT_FOUND);
    std::vector<int> idle;
    // With 4 places, the channel's connection and the first three idle ones fill them. The fourth
    // pushes out idle[0] and the fifth idle[1], which leaves idle[2] to idle[4].
    for (int i = 0; i < 5; ++i) {
        idle.push_back(raw_connect());
        ASSERT_GE(idle.back(), 0);
        ASSERT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(1)).result, IMGCHKD_ERR_NOT_FOUND);
    }
    // Four held: the channel's and the last three idle ones.
    EXPECT_TRUE(closed_by_peer(idle[0])) << d.err();
    EXPECT_TRUE(closed_by_peer(idle[1])) << d.err();
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(still_open(idle[i])) << i;
    // Exactly those two: the channel's connection, whose requests go
    // through its shared region and never show on its socket, was not
    // dropped (and silently made anew) in between.
    size_t drops = 0;
    // One copy of the log is searched, from one position past each hit, so each drop is counted
    // once.
    const std::string err = d.err();
    for (size_t at = err.find("dropping the one idle longest"); at != std::string::npos;
         at = err.find("dropping the one idle longest", at + 1))
        ++drops;
    EXPECT_EQ(drops, 2u) << err;
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(d.stop().status, 0) << d.err();
}

TEST(Daemon, StopsCleanlyAndComesBack) {
    for (int signo : {SIGTERM, SIGINT}) {
        Daemon d;
        ASSERT_NO_FATAL_FAILURE(start(&d));
        // The check may still be queued or running when the signal comes; the daemon must exit
        // with 0 all the same.
        ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(2, (g_samples / "images" / "compatible.img").string())).result,
                  0);
        const Exit e = d.stop(signo);
        ASSERT_TRUE(e.exited) << signo;
        EXPECT_EQ(e.status, 0) << d.err();
        // symlink_status() looks at the entry itself and does not follow a link, so anything left
        // at the path is seen.
        EXPECT_FALSE(fs::exists(fs::symlink_status(g_socket))) << "socket left behind";
        // The result is the channel's own, as nobody listens any more.
        EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(2)).result, CMI_ERR_NO_SERVICE);
    }
    // A new daemon starts empty, and the same client reaches it.
    Daemon d;
    // Empty because start() names a new database file. The channel in this process has outlived
    // two daemons by now and has to connect again by itself.
    ASSERT_NO_FATAL_FAILURE(start(&d));
    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(2)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(d.stop().status, 0) << d.err();
}

struct StartFailure {
    const char *what;
    std::vector<std::string> args;  // {} : the config below
    std::string config;
    // In the table below, 2 stands for a command line that is refused and 1 for any other failure
    // to start.
    int status;
    std::string says;
};

TEST(Daemon, RefusesToStartWithoutWhatItNeeds) {
    const std::string catalog = (g_dir / "catalog.json").string();
    const std::string broken = write_config("broken.json", "{ not json").string();
    const std::string good_config = write_config("good.conf", default_config_text()).string();
    // A plain file, so no socket can be created at a path that treats it as a folder.
    write_config("afile", "");
    const std::string no_socket = (g_dir / "afile" / "sock").string();
    // In the detached row it is the process started here that must exit with 1, so it has to learn
    // that listening failed before it ends.
    const StartFailure cases[] = {
        {"missing catalog", {}, "catalog = " + (g_dir / "none.json").string() + "\n", 1, "catalog"},
        {"broken catalog", {}, "catalog = " + broken + "\n", 1, "catalog"},
        {"unknown key", {}, "catalog = " + catalog + "\nworker = 3\n", 1, "unknown key: worker"},
        {"bad number", {}, "catalog = " + catalog + "\nworkers = 0\n", 1, "workers"},
        {"missing config file", {"--config", (g_dir / "none.conf").string(), "--foreground"}, "", 1, "none.conf"},
        {"no socket", {"--config", good_config, "--socket", no_socket, "--foreground"}, "", 1, "cannot listen"},
        {"no socket, detached", {"--config", good_config, "--socket", no_socket}, "", 1, "cannot listen"},
        {"no database directory", {}, "catalog = " + catalog + "\ndatabase = " + (g_dir / "none" / "x.db").string() + "\n",
         1, "database " + (g_dir / "none" / "x.db").string() + ": cannot open"},
        {"bad argument", {"--fast"}, "", 2, "unknown argument: --fast"},
        {"socket without path", {"--socket"}, "", 2, "--socket needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // Rows without arguments are started in the foreground with their config text written to a
        // file; the others pass their arguments as they stand.
        if (args.empty()) {
            args = {"--config", write_config("start.conf", c.config).string(), "--socket", g_socket, "--foreground"};
        }
        Daemon d;
        ASSERT_NO_FATAL_FAILURE(spawn(&d, args));
        const Exit e = wait_exit(d.pid, kBound);
        ASSERT_TRUE(e.exited);
        // The child has been reaped, so the destructor must not signal its old pid. On a timeout
        // the ASSERT above returns first, and the process is still killed.
        d.pid = -1;
        EXPECT_EQ(e.status, c.status);
        EXPECT_NE(d.err().find(c.says), std::string::npos) << d.err();
        EXPECT_FALSE(fs::exists(fs::symlink_status(g_socket)));
    }
}

// Waits until the daemon's standard error holds `text`.
bool wait_for_err(const Daemon &d, const std::string &text) {
    // The file is read from its start each time, so text from an earlier event also satisfies the
    // wait; wait for words that only the new event logs.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (d.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Walks all findings and filters them, so the bound of walk_results() applies to all operations
// together.
std::vector<ResultsKey> findings_of(uint32_t index) {
    std::vector<ResultsKey> mine;
    for (const ResultsKey &k : walk_results())
        if (k.index == index) mine.push_back(k);
    return mine;
}

// SIGHUP loads the catalog anew: the next check uses it, held operations
// keep their findings, and a catalog that does not load is refused with the
// one in force kept.
TEST(Daemon, SighupReloadsTheCatalogAndKeepsHeldOperations) {
    const fs::path catalog = g_dir / "reloaded-catalog.json";
    // A copy, because this test overwrites its catalog and the other tests go on using theirs.
    fs::copy_file(g_samples / "catalog.json", catalog, fs::copy_options::overwrite_existing);
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(start(&d, "catalog = " + catalog.string() + "\n" + database_line()));
    const std::string incompatible = (g_samples / "images" / "incompatible.img").string();
    using imagecheckd::CheckStatus;
    const auto incompatible_status = static_cast<uint32_t>(CheckStatus::Incompatible);

    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(1, incompatible, 4)).result, 0);
    ASSERT_EQ(final_status(1), incompatible_status);
    const std::vector<ResultsKey> before = findings_of(1);
    ASSERT_EQ(before.size(), 5u) << "the sample catalog: five findings";

    // Only ospf runs now: the image lacks just its bfd.
    std::ofstream(catalog) << R"({"catalogFormat": 1, "features": [{"featureIndex": 1001, "name": "ospf",
        "capabilities": [{"capIndex": 2, "name": "bfd", "requirement": "loose"}]}]})";
    ::kill(d.pid, SIGHUP);
    // kill() returns before the daemon has acted on the signal. Without this wait the next check
    // might still run with the old catalog.
    ASSERT_TRUE(wait_for_err(d, "reloaded on SIGHUP: catalog " + catalog.string() + ": 1 running feature(s)"))
        << d.err();
    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(2, incompatible, 4)).result, 0);
    ASSERT_EQ(final_status(2), incompatible_status);
    // The key is operation 2, featureIndex 1001 and capIndex 2, the only capability in the new
    // catalog.
    EXPECT_EQ(findings_of(2), (std::vector<ResultsKey>{{2, 1001, 2}}));
    // Still the five from before, although the same image has just one under the new catalog:
    // findings are stored and not worked out again.
    EXPECT_EQ(findings_of(1), before) << "the held operation keeps its findings";

    std::ofstream(catalog) << "{ not a catalog";
    ::kill(d.pid, SIGHUP);
    ASSERT_TRUE(wait_for_err(d, "reload refused: cannot load catalog " + catalog.string())) << d.err();
    EXPECT_NE(d.err().find("the catalog in force stays (1 running feature(s))"), std::string::npos) << d.err();
    ASSERT_EQ(call(kOp, IMGCHK_MSG_ADD, op_request(3, incompatible, 4)).result, 0);
    ASSERT_EQ(final_status(3), incompatible_status);
    // One finding, as for operation 2, shows that the ospf catalog is still in force after the
    // refused one.
    EXPECT_EQ(findings_of(3), (std::vector<ResultsKey>{{3, 1001, 2}}));
    EXPECT_EQ(findings_of(1), before);
    EXPECT_EQ(findings_of(2), (std::vector<ResultsKey>{{2, 1001, 2}}));

    const Exit e = d.stop();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0) << d.err();
}

TEST(Daemon, HelpAndVersion) {
    const std::pair<const char *, std::string> cases[] = {
        {"--help", "usage: imagecheckd [--config FILE] [--socket PATH] [--foreground] [--help] [--version]"},
        {"--version", std::string("imagecheckd ") + IMGCHK_VERSION},
    };
    for (const auto &[option, line] : cases) {
        SCOPED_TRACE(option);
        Daemon d;
        ASSERT_NO_FATAL_FAILURE(spawn(&d, {option}));
        // Works even if the process has already ended, since what it wrote stays in the pipe until
        // it is read.
        EXPECT_TRUE(d.wait_for_line(line));
        const Exit e = wait_exit(d.pid, kBound);
        d.pid = -1;
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 0);
    }
}

TEST(Daemon, DetachesWithoutForeground) {
    const fs::path config = write_config("imagecheckd.conf", default_config_text());
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(spawn(&d, {"--config", config.string(), "--socket", g_socket}));
    // The process started exits at once; the detached one prints the line.
    const pid_t parent_pid = d.pid;
    const Exit parent = wait_exit(d.pid, kBound);
    d.pid = -1;
    ASSERT_TRUE(parent.exited);
    EXPECT_EQ(parent.status, 0);
    // The detached process inherited the pipe as its standard output, so its line arrives here
    // after the first process has gone.
    ASSERT_TRUE(d.wait_for_line("imagecheckd: ready on " + g_socket)) << d.err();
    // It is no child of ours: find it as the peer of its socket.
    const int fd = raw_connect();
    ASSERT_GE(fd, 0);
    ucred peer{};
    socklen_t len = sizeof peer;
    // For a connected client the system reports the process that called listen(), so this is the
    // detached daemon only if it opened the socket for listening itself.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
    ::close(fd);
    // kill() with 0 or a negative number would signal a whole process group.
    ASSERT_GT(peer.pid, 0);
    ASSERT_NE(peer.pid, parent_pid);
    // The Daemon object no longer has a pid to kill, so this stops the detached process when an
    // ASSERT below returns early.
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } guard{peer.pid};

    EXPECT_EQ(call(kOp, IMGCHK_MSG_GET, op_request(1)).result, IMGCHKD_ERR_NOT_FOUND);
    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // waitpid() works only for children, so the removal of the socket is taken as the sign that
    // the daemon has stopped.
    while (fs::exists(fs::symlink_status(g_socket)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(g_socket)));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest() has already taken its own options out, so the program name and the two
    // paths must be all that is left.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGECHECKD_BINARY SAMPLES_DIR\n", argv[0]);
        return 2;
    }
    g_binary = argv[1];
    g_samples = argv[2];
    // An array that can be written to, as mkdtemp() puts the final name in it.
    char tmpl[] = "/tmp/imagecheckd_daemon_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    g_dir = tmpl;
    g_socket = (g_dir / "imagecheckd.sock").string();
    // The catalog named by default_config_text() and by several of the refused starts.
    fs::copy_file(g_samples / "catalog.json", g_dir / "catalog.json");
    // The channel reads its settings once, at its first call: name the
    // socket before any call is made.
    std::ofstream(g_dir / "platform.conf") << "channel.socket = " << g_socket << "\nchannel.timeout_ms = 5000\n"
                                            << "uri.root.flash = " << g_samples.lexically_normal().string() << "\n"
                                            << "uri.root.bootflash = " << g_dir.string() << "\n";
    ::setenv("VORLAN_PLATFORM_CONF", (g_dir / "platform.conf").c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
    // The environment passes through fork() and execv(), so the spawned daemons read the same
    // platform.conf as the channel here. Ignoring SIGPIPE passes on to them in the same way.
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    // With an error code given, a failed clean-up does not throw, and the result of the tests is
    // still returned.
    fs::remove_all(g_dir, ignored);
    return result;
}
