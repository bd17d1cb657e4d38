// The client's side of shared regions against a hostile service: one that
// takes the region as the real service does and then answers with whatever
// its test says, here a reply length of its own choosing. The client must
// copy no more of the reply slot than its buffer holds, whatever the region
// claims. Each call runs in a forked child, so a copy past the buffer shows
// as the child's crash (or, under ASan, its report) and not only as a
// wrong result. A service that marks itself awake on another processor and
// never answers (a stopped one looks the same) costs the caller one bounded
// spin, then the futex wait up to the call's deadline.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cmi_channel.h"
#include "cmi_settings.h"
#include "cmi_shm.h"
#include "cmi_spin.h"
#include "cmi_test_support.h"

namespace cmi_test {
extern const int kProbeIntervalMs;
}

namespace {

// Takes one connection at a time, accepts its region and answers every
// request posted there with an empty reply whose length word in the region
// is `claimed_length` (0: the reply's true length). With `answers` false it
// answers nothing, its mark saying all along that it is awake on a
// processor no caller runs on.
class HostileRegionService {
  public:
    HostileRegionService(const std::string &path, uint32_t claimed_length, bool answers = true)
        : claimed_(claimed_length), answers_(answers) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        ::unlink(path.c_str());
        listening_ = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::listen(listen_fd_, 4) == 0;
        path_ = path;
        if (listening_) thread_ = std::thread([this] { loop(); });
    }
    ~HostileRegionService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    unsigned answered() const { return answered_.load(); }

  private:
    void loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    // The set-up frame and its descriptor; the region mapped, or null.
    void *take_region(int fd, cmi_frame_header *setup) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return nullptr;
        iovec part{setup, sizeof *setup};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof *setup)) return nullptr;
        const cmsghdr *passed = CMSG_FIRSTHDR(&message);
        if (setup->kind != CMI_KIND_SHM_SETUP || passed == nullptr || passed->cmsg_type != SCM_RIGHTS) return nullptr;
        int region_fd = -1;
        std::memcpy(&region_fd, CMSG_DATA(passed), sizeof region_fd);
        void *region = ::mmap(nullptr, CMI_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd, 0);
        ::close(region_fd);
        return region == MAP_FAILED ? nullptr : region;
    }

    void serve(int fd) {
        cmi_frame_header setup{};
        void *region = take_region(fd, &setup);
        if (region == nullptr) return;
        cmi_shm_control *control = cmi_shm_control_of(region);
        // A live serving thread as the client checks it: its TID in the owner word.
        control->owner_word.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
        uint32_t seen = control->request_word.load(std::memory_order_acquire);
        if (!answers_) control->server_cpu.store(CMI_CPU_UNKNOWN - 1, std::memory_order_seq_cst);
        if (cmi_test::send_datagram(fd, cmi_test::reply_bytes(setup, 0, {}))) {
            while (!stop_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) break;  // the client hung up
                const uint32_t posted = control->request_word.load(std::memory_order_acquire);
                if (posted == seen || !answers_) {
                    const __kernel_timespec limit = cmi_timespec_of(cmi_monotonic_ns() + 20 * 1000000ull);
                    const cmi_futex_watch watch{&control->request_word, seen, true};
                    cmi_futex_wait_any(&watch, 1, &limit);
                    continue;
                }
                seen = posted;
                cmi_frame_header request{};
                std::memcpy(&request, cmi_shm_request_slot(region), sizeof request);
                const std::vector<unsigned char> reply = cmi_test::reply_bytes(request, 0, {});
                std::memcpy(cmi_shm_reply_slot(region), reply.data(), reply.size());
                control->reply_length.store(claimed_ != 0 ? claimed_ : static_cast<uint32_t>(reply.size()),
                                            std::memory_order_relaxed);
                // Counted before it is posted: once the client has the
                // reply, the test may read the count at any moment.
                ++answered_;
                control->reply_word.store(posted, std::memory_order_release);
                cmi_futex_wake(&control->reply_word);
            }
        }
        ::munmap(region, CMI_SHM_SIZE);
    }

    const uint32_t claimed_;
    const bool answers_;
    std::string path_;
    int listen_fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> answered_{0};
    std::thread thread_;
};

TEST(CmiClientRegion, AReplyLengthBeyondTheClientsBufferIsAProtocolErrorAndNothingIsCopied) {
    if (cmi::transport_setting() != cmi::Transport::kShm) GTEST_SKIP() << "the client is on the socket transport";
    if (!cmi_futex_waitv_available()) GTEST_SKIP() << "this kernel has no futex_waitv: no regions";
    struct Case {
        const char *name;
        uint32_t claimed;  // the region's reply length; 0: the true one
        int expected;
    };
    const Case cases[] = {
        {"the true length", 0, 0},
        {"one byte more than the largest frame", static_cast<uint32_t>(CMI_FRAME_MAX + 1), CMI_ERR_PROTOCOL},
        {"the whole reply slot", static_cast<uint32_t>(CMI_SHM_SLOT), CMI_ERR_PROTOCOL},
        {"far beyond the region", UINT32_MAX, CMI_ERR_PROTOCOL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileRegionService service(cmi_server_socket_path(), c.claimed);
        ASSERT_TRUE(service.listening());
        // The child makes its own connection and region (fork), so that a
        // copy past the client's buffer ends the child, not the test.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            void *reply = nullptr;
            uint32_t length = 0;
            int rc = cmi_req_resp(cmi_test::kOpEmpty, 0, nullptr, &reply, &length, 0, 0, 0, 0, 0);
            if (rc == CMI_ERR_UNAVAILABLE) {
                // A breaker an earlier test left open: its probe interval passes.
                ::usleep(static_cast<useconds_t>(cmi_test::kProbeIntervalMs + 20) * 1000);
                rc = cmi_req_resp(cmi_test::kOpEmpty, 0, nullptr, &reply, &length, 0, 0, 0, 0, 0);
            }
            ::_exit(rc == c.expected && reply == nullptr && length == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the call did not end with " << c.expected << " (status " << status << ")";
        EXPECT_EQ(service.answered(), 1u) << "the reply came through the region";
    }
}

// Process CPU time, ns.
uint64_t cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

TEST(CmiClientRegion, AServiceMarkedAwakeThatNeverAnswersCostsOneBoundedSpinThenTheDeadline) {
    if (cmi::transport_setting() != cmi::Transport::kShm) GTEST_SKIP() << "the client is on the socket transport";
    if (!cmi_futex_waitv_available()) GTEST_SKIP() << "this kernel has no futex_waitv: no regions";
    HostileRegionService service(cmi_server_socket_path(), 0, false);
    ASSERT_TRUE(service.listening());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *reply = nullptr;
        uint32_t length = 0;
        // The first call may meet a breaker an earlier test left open.
        ::usleep(static_cast<useconds_t>(cmi_test::kProbeIntervalMs + 20) * 1000);
        const uint64_t bound_ns = static_cast<uint64_t>(cmi::timeout_ms_setting()) * 1000000u;
        const uint64_t started = cmi_monotonic_ns(), cpu_started = cpu_ns();
        const int rc = cmi_req_resp(cmi_test::kOpEmpty, 0, nullptr, &reply, &length, 0, 0, 0, 0, 0);
        const uint64_t took = cmi_monotonic_ns() - started, cpu = cpu_ns() - cpu_started;
        // Waited out its bound, asleep for all but the spin (at most
        // channel.spin_us, 1 ms at the most) and the call's own work.
        const bool bounded_wait = took >= bound_ns * 8 / 10 && took < bound_ns * 3;
        const bool slept = cpu < bound_ns / 4;
        if (rc != CMI_ERR_TIMEOUT || !bounded_wait || !slept)
            std::fprintf(stderr, "rc %d, took %llu ns, on the processor %llu ns\n", rc,
                         static_cast<unsigned long long>(took), static_cast<unsigned long long>(cpu));
        ::_exit(rc == CMI_ERR_TIMEOUT && bounded_wait && slept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(service.answered(), 0u);
}

}  // namespace
