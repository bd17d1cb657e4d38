// The yardstick of the walk and throughput benchmarks: a raw SOCK_SEQPACKET
// ping-pong between two processes, of datagrams of a given size each way.
//
// A request to the check service is one datagram each way (frame header and
// record), so the least any request can cost is this round trip at the same
// size: 336 bytes for an operation-table read, 1360 for a results-table read.
// The parent sends and receives with blocking calls; a forked child echoes.
// Blocks of round trips are timed one by one; the figure is the median block,
// printed with the fastest and slowest.
//
//     imagecheck_seqpacket_floor --size BYTES [--rounds N] [--blocks N] [--warmup N] [--cpu N]
//
// --cpu pins both processes to one processor. Output: a readable line, then
// `result size=... floor_ns=... min_ns=... max_ns=... rounds=... blocks=...`.
// Exit 0 when every round trip succeeded, 1 on a failed one, 2 on a bad
// command line.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxSize = 65536;
constexpr int kWaitSeconds = 2;  // bound of every receive on both sides

struct Options {
    long size = 0;
    long rounds = 2000;
    long blocks = 5;
    long warmup = 200;
    long cpu = -1;
};

[[noreturn]] void usage_error(const char *message, const char *value) {
    std::fprintf(stderr, "imagecheck_seqpacket_floor: %s%s%s\n", message, value ? ": " : "", value ? value : "");
    std::fprintf(stderr, "usage: imagecheck_seqpacket_floor --size BYTES [--rounds N] [--blocks N] [--warmup N] "
                         "[--cpu N]\n");
    std::exit(2);
}

long parse_count(const char *text, long min, long max, const char *what) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        char message[128];
        std::snprintf(message, sizeof message, "%s must be a number from %ld to %ld", what, min, max);
        usage_error(message, text);
    }
    return value;
}

Options parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage_error("missing value after", argv[i]);
        const char *value = argv[++i];
        if (arg == "--size")
            options.size = parse_count(value, 1, kMaxSize, "--size");
        else if (arg == "--rounds")
            options.rounds = parse_count(value, 1, 100000000, "--rounds");
        else if (arg == "--blocks")
            options.blocks = parse_count(value, 1, 1000, "--blocks");
        else if (arg == "--warmup")
            options.warmup = parse_count(value, 0, 100000000, "--warmup");
        else if (arg == "--cpu")
            options.cpu = parse_count(value, 0, CPU_SETSIZE - 1, "--cpu");
        else
            usage_error("unknown option", argv[i - 1]);
    }
    if (options.size == 0) usage_error("--size is required", nullptr);
    return options;
}

bool pin_to(long cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(cpu), &set);
    if (::sched_setaffinity(0, sizeof set, &set) == 0) return true;
    std::fprintf(stderr, "imagecheck_seqpacket_floor: cannot pin to processor %ld: %s\n", cpu, std::strerror(errno));
    return false;
}

void bound_receives(int fd) {
    timeval bound{kWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

// The child: echo every datagram until the parent hangs up or stays silent.
[[noreturn]] void echo_child(int fd, size_t size) {
    std::vector<unsigned char> buffer(size + 1);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) ::_exit(0);
        if (::send(fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) ::_exit(1);
    }
}

bool round_trips(int fd, std::vector<unsigned char> &out, std::vector<unsigned char> &in, long count) {
    for (long i = 0; i < count; ++i) {
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
        if (::recv(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(out.size())) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    if (!pin_to(options.cpu)) return 1;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "imagecheck_seqpacket_floor: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "imagecheck_seqpacket_floor: fork: %s\n", std::strerror(errno));
        return 1;
    }
    const size_t size = static_cast<size_t>(options.size);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::close(pair[0]);
        bound_receives(pair[1]);
        echo_child(pair[1], size);
    }
    ::close(pair[1]);
    const int fd = pair[0];
    bound_receives(fd);

    std::vector<unsigned char> out(size, 0x5a), in(size + 1);
    bool ok = round_trips(fd, out, in, options.warmup);
    std::vector<double> blocks;
    for (long b = 0; ok && b < options.blocks; ++b) {
        const auto start = Clock::now();
        ok = round_trips(fd, out, in, options.rounds);
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        blocks.push_back(took.count() / static_cast<double>(options.rounds));
    }
    ::close(fd);
    ::waitpid(child, nullptr, 0);
    if (!ok) {
        std::fprintf(stderr, "imagecheck_seqpacket_floor: a round trip failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::vector<double> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("SEQPACKET ping-pong of %ld bytes each way: %.0f ns per round trip (median of %zu blocks of %ld; "
                "%.0f to %.0f)\n",
                options.size, median, n, options.rounds, sorted.front(), sorted.back());
    std::printf("result size=%ld floor_ns=%.1f min_ns=%.1f max_ns=%.1f rounds=%ld blocks=%zu\n", options.size, median,
                sorted.front(), sorted.back(), options.rounds, n);
    return 0;
}
