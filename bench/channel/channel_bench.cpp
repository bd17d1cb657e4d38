// One cmi_req_resp round trip through the real imagecheckd, against its
// floor: a raw SOCK_SEQPACKET ping-pong of datagrams of the same size between
// two processes.
//
// The channel side is the platform's own cmi_req_resp (libsysmgr), exactly
// as the module calls it: an exact GET (7977/1) of an operation the service
// holds, 272 bytes of payload each way in a 64-byte frame, to the service at
// the setting channel.socket. It is measured over both transports, each in
// a worker process of its own whose settings add channel.transport = shm or
// socket to the file of VORLAN_PLATFORM_CONF (settings are read once per
// process), and over the shared region once more with its spinning off
// (channel.spin_us = 0: the worker never marks itself awake, so neither side
// spins or skips a wake). The floor is a forked child echoing 336-byte datagrams with
// blocking recv and send. A second child ("floor+poll") makes the system
// calls the socket transport makes on both sides (a zero-time poll and a
// poll before every receive), which tells how much of the gap is poll and how
// much is user-space work. A third ("futex floor") is the shared-region
// transport's floor: 336 bytes copied into shared memory, a futex word
// stored and woken, and the same back, between two processes.
//
// All are measured side by side: blocks of round trips alternate between
// them, so whatever else the machine is doing lands on all. Each block's
// time per round trip is one sample. The ratios reported are medians, over
// the rounds of blocks, of channel block / floor block of the same round: a
// paired figure that a change of load during the run moves much less than
// the ratio of the two medians (printed beside it). The goal is for the
// shared-region channel: at most 0.7 of the floor on one processor
// (--client-cpu and --server-cpu the same), at most 0.3 otherwise (where
// the adaptive hand-off spins instead of sleeping).
//
// Output: a readable summary, then one line `result key=value ...` for
// scripts. Exit 0 when every round trip succeeded, 1 on a failed round trip,
// 2 on a bad command line.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmi_channel.h"
#include "image_check_wire.h"
#include "imagecheckd_result.h"

namespace {

using Clock = std::chrono::steady_clock;

// The datagram of one channel message: frame header and operation record.
constexpr size_t kFrameHeaderSize = 64;  // cmi_frame.h, version 2
constexpr size_t kDatagramSize = kFrameHeaderSize + sizeof(ImageCheckOpEntry);
// Bound of every wait of the floor's two sides.
constexpr int kFloorWaitMs = 2000;
// The module's fixed channel arguments (image_check_mib.h).
constexpr uint32_t kTimeoutClass = 956;
constexpr uint32_t kPriority = 5;
constexpr uint32_t kQueue = 1;
constexpr int32_t kCreateAndGo = 4;
constexpr double kGoalOneProcessor = 0.7;
constexpr double kGoalFree = 0.3;

struct Options {
    long rounds = 2000;   // round trips per block
    long blocks = 41;     // blocks per variant
    long warmup = 2000;   // round trips per variant before the first block
    uint32_t index = 1;   // operation to read
    std::string image;    // when set and the operation is not held: ADD it with this image
    int client_cpu = -1;  // pin this process (the client of all three) to this processor
    int server_cpu = -1;  // pin the floors' children to this processor (the service's, set by the caller)
};

[[noreturn]] void usage_error(const char *message, const char *value) {
    std::fprintf(stderr, "imagecheck_channel_bench: %s%s%s\n", message, value ? ": " : "", value ? value : "");
    std::fprintf(stderr,
                 "usage: imagecheck_channel_bench [--rounds N] [--blocks N] [--warmup N] [--index I] [--image PATH]\n"
                 "                                [--client-cpu N] [--server-cpu N]\n"
                 "  the service is reached at channel.socket of the platform settings (VORLAN_PLATFORM_CONF)\n");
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
        if (arg == "--rounds")
            options.rounds = parse_count(value, 1, 100000000, "--rounds");
        else if (arg == "--blocks")
            options.blocks = parse_count(value, 1, 1000, "--blocks");
        else if (arg == "--warmup")
            options.warmup = parse_count(value, 0, 100000000, "--warmup");
        else if (arg == "--index")
            options.index = static_cast<uint32_t>(parse_count(value, 1, 4294967295L, "--index"));
        else if (arg == "--client-cpu")
            options.client_cpu = static_cast<int>(parse_count(value, 0, CPU_SETSIZE - 1, "--client-cpu"));
        else if (arg == "--server-cpu")
            options.server_cpu = static_cast<int>(parse_count(value, 0, CPU_SETSIZE - 1, "--server-cpu"));
        else if (arg == "--image") {
            if (std::strlen(value) >= IMGCHK_IMAGE_NAME_SIZE) usage_error("--image is longer than 254 bytes", value);
            options.image = value;
        } else
            usage_error("unknown option", argv[i - 1]);
    }
    return options;
}

// ---- the floor: a child process echoing datagrams

enum class FloorKind { Blocking, Polling };

struct Floor {
    FloorKind kind;
    int fd = -1;
    pid_t child = -1;
};

// Pins the calling process to one processor; -1 leaves it where it is.
bool pin_to(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) == 0) return true;
    std::fprintf(stderr, "imagecheck_channel_bench: cannot pin to processor %d: %s\n", cpu, std::strerror(errno));
    return false;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kFloorWaitMs) == 1;
}

// The child's loop: echo every datagram until the parent hangs up.
[[noreturn]] void floor_child(int fd, FloorKind kind) {
    unsigned char buffer[kDatagramSize * 2];
    for (;;) {
        if (kind == FloorKind::Polling && !wait_readable(fd)) ::_exit(1);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, kind == FloorKind::Polling ? MSG_DONTWAIT : 0);
        if (n <= 0) ::_exit(n == 0 ? 0 : 1);
        if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ::_exit(1);
    }
}

bool start_floor(Floor *floor, int server_cpu) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("imagecheck_channel_bench: socketpair");
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("imagecheck_channel_bench: fork");
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::close(pair[0]);
        if (!pin_to(server_cpu)) ::_exit(1);
        // The child never waits longer than this for the next request.
        timeval bound{kFloorWaitMs / 1000 * 5, 0};
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        floor_child(pair[1], floor->kind);
    }
    ::close(pair[1]);
    timeval bound{kFloorWaitMs / 1000, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    floor->fd = pair[0];
    floor->child = child;
    return true;
}

void stop_floor(Floor *floor) {
    if (floor->fd >= 0) ::close(floor->fd);
    floor->fd = -1;
    if (floor->child > 0) ::waitpid(floor->child, nullptr, 0);
    floor->child = -1;
}

// One round trip of the floor. The polling kind makes the client's calls of
// cmi_req_resp: a zero-time poll on the idle connection, the send, a poll
// for the reply and a non-blocking receive.
bool floor_round_trip(const Floor &floor, unsigned char *out, unsigned char *in) {
    if (floor.kind == FloorKind::Blocking) {
        if (::send(floor.fd, out, kDatagramSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kDatagramSize)) return false;
        return ::recv(floor.fd, in, kDatagramSize * 2, 0) == static_cast<ssize_t>(kDatagramSize);
    }
    pollfd idle{floor.fd, POLLIN, 0};
    if (::poll(&idle, 1, 0) != 0) return false;
    if (::send(floor.fd, out, kDatagramSize, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(kDatagramSize))
        return false;
    if (!wait_readable(floor.fd)) return false;
    return ::recv(floor.fd, in, kDatagramSize * 2, MSG_DONTWAIT) == static_cast<ssize_t>(kDatagramSize);
}

// ---- the futex floor: a child process answering through shared memory

struct FutexArea {
    std::atomic<uint32_t> request;  // sequence of the request posted last
    uint32_t pad0[15];
    std::atomic<uint32_t> reply;    // sequence answered last
    uint32_t pad1[15];
    unsigned char in[kDatagramSize];
    unsigned char out[kDatagramSize];
};

struct FutexFloor {
    FutexArea *area = nullptr;
    pid_t child = -1;
    uint32_t sequence = 0;
};

void futex_wake(std::atomic<uint32_t> *word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits until *word is `wanted`; false after kFloorWaitMs without it.
bool futex_wait_for(std::atomic<uint32_t> *word, uint32_t wanted) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kFloorWaitMs);
    for (;;) {
        const uint32_t now = word->load(std::memory_order_acquire);
        if (now == wanted) return true;
        if (Clock::now() >= until) return false;
        timespec wait{0, 100 * 1000 * 1000};
        ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, now, &wait, nullptr, 0);
    }
}

bool start_futex_floor(FutexFloor *floor, int server_cpu) {
    void *shared = ::mmap(nullptr, sizeof(FutexArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("imagecheck_channel_bench: mmap");
        return false;
    }
    floor->area = new (shared) FutexArea();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("imagecheck_channel_bench: fork");
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || !pin_to(server_cpu)) ::_exit(1);
        FutexArea *a = floor->area;
        unsigned char copy[kDatagramSize];
        for (uint32_t seen = 0;;) {
            // The parent stops the child with the sequence 0xffffffff.
            if (!futex_wait_for(&a->request, seen + 1) && a->request.load() != 0xffffffffu) continue;
            seen = a->request.load(std::memory_order_acquire);
            if (seen == 0xffffffffu) ::_exit(0);
            std::memcpy(copy, a->in, sizeof copy);
            std::memcpy(a->out, copy, sizeof copy);
            a->reply.store(seen, std::memory_order_release);
            futex_wake(&a->reply);
        }
    }
    floor->child = child;
    return true;
}

void stop_futex_floor(FutexFloor *floor) {
    if (floor->child > 0) {
        floor->area->request.store(0xffffffffu);
        futex_wake(&floor->area->request);
        ::waitpid(floor->child, nullptr, 0);
    }
    floor->child = -1;
}

bool futex_round_trip(FutexFloor &floor, const unsigned char *out, unsigned char *in) {
    FutexArea *a = floor.area;
    const uint32_t sequence = ++floor.sequence;
    std::memcpy(a->in, out, kDatagramSize);
    a->request.store(sequence, std::memory_order_release);
    futex_wake(&a->request);
    if (!futex_wait_for(&a->reply, sequence)) return false;
    std::memcpy(in, a->out, kDatagramSize);
    return true;
}

// ---- the channel: cmi_req_resp through imagecheckd

ImageCheckOpEntry op_record(uint32_t index, const std::string &image) {
    ImageCheckOpEntry record;
    std::memset(&record, 0, sizeof record);
    record.index = htonl(index);
    std::memcpy(record.imageName, image.data(), std::min(image.size(), sizeof record.imageName - 1));
    record.entryStatus = kCreateAndGo;
    return record;
}

// One exact GET of the operation; 0 when the service answered with the
// record of that index, otherwise the channel's or the service's result (or
// -1 for a reply of the wrong shape).
int channel_get(uint32_t index) {
    const ImageCheckOpEntry request = op_record(index, "");
    void *reply = nullptr;
    uint32_t length = sizeof request;
    const int result = cmi_req_resp(MTS_OPC_CONFCHECK_IMAGE_CHECK, IMGCHK_MSG_GET, &request, &reply, &length, 0, 0,
                                    kTimeoutClass, kQueue, kPriority);
    int outcome = result;
    if (result == 0) {
        ImageCheckOpEntry got;
        const bool shaped = reply != nullptr && length == sizeof got;
        if (shaped) std::memcpy(&got, reply, sizeof got);
        outcome = shaped && ntohl(got.index) == index ? 0 : -1;
    }
    std::free(reply);
    return outcome;
}

int channel_change(uint32_t msg_type, uint32_t index, const std::string &image) {
    const ImageCheckOpEntry request = op_record(index, image);
    uint32_t length = sizeof request;
    return cmi_req_resp(MTS_OPC_CONFCHECK_IMAGE_CHECK, msg_type, &request, nullptr, &length, 0, 0, kTimeoutClass,
                        kQueue, kPriority);
}


// A worker process making the channel's round trips over one transport. It
// is forked before this process reads the platform settings, and names its
// own settings file: the file of VORLAN_PLATFORM_CONF with its transport
// added (a later line of a key wins).
struct ChannelWorker {
    const char *transport;
    const char *name;   // of its settings file
    const char *extra;  // more settings lines
    int fd = -1;  // commands: a long of round trips; answers: a double of ns per round trip, < 0 on failure
    pid_t child = -1;
};

std::string settings_of(const ChannelWorker &worker, const std::string &directory) {
    const char *named = std::getenv("VORLAN_PLATFORM_CONF");
    const std::string original = named != nullptr && *named != '\0' ? named : "/etc/vorlan/platform.conf";
    std::ifstream in(original);
    std::stringstream text;
    text << in.rdbuf() << "\nchannel.transport = " << worker.transport << "\n" << worker.extra;
    const std::string path = directory + "/platform-" + worker.name + ".conf";
    std::ofstream(path) << text.str();
    return path;
}

[[noreturn]] void channel_worker(int fd, uint32_t index, int cpu) {
    if (!pin_to(cpu)) ::_exit(1);
    for (;;) {
        long rounds = 0;
        if (::read(fd, &rounds, sizeof rounds) != static_cast<ssize_t>(sizeof rounds)) ::_exit(0);
        const Clock::time_point start = Clock::now();
        double answer = 0;
        for (long i = 0; i < rounds; ++i) {
            const int result = channel_get(index);
            if (result != 0) {
                std::fprintf(stderr, "imagecheck_channel_bench: GET of operation %u failed: result 0x%x\n", index,
                             static_cast<unsigned>(result));
                answer = -1;
                break;
            }
        }
        if (answer == 0)
            answer = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(rounds);
        if (::write(fd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) ::_exit(1);
    }
}

// `others`: the workers started before, whose ends of their sockets a new
// worker must not hold (their hang-up would never reach them).
bool start_worker(ChannelWorker *worker, const std::string &directory, uint32_t index, int cpu,
                  const std::vector<int> &others) {
    const std::string conf = settings_of(*worker, directory);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::close(pair[0]);
        for (int fd : others) ::close(fd);
        ::setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
        channel_worker(pair[1], index, cpu);
    }
    ::close(pair[1]);
    worker->fd = pair[0];
    worker->child = child;
    return true;
}

double worker_block(const ChannelWorker &worker, long rounds) {
    double answer = -1;
    if (::write(worker.fd, &rounds, sizeof rounds) != static_cast<ssize_t>(sizeof rounds) ||
        ::read(worker.fd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
        return -1;
    return answer;
}

void stop_worker(ChannelWorker *worker) {
    if (worker->fd >= 0) ::close(worker->fd);
    worker->fd = -1;
    if (worker->child > 0) ::waitpid(worker->child, nullptr, 0);
    worker->child = -1;
}

// ---- measurement

enum Variant { kFloor, kFloorPoll, kFutexFloor, kChannel, kChannelSocket, kChannelNoSpin, kVariants };
constexpr const char *kVariantName[kVariants] = {"floor", "floor+poll", "futex floor", "channel shm",
                                                 "channel socket", "channel nospin"};

struct Bench {
    Floor floors[2] = {{FloorKind::Blocking}, {FloorKind::Polling}};
    FutexFloor futex;
    // kChannel, kChannelSocket, kChannelNoSpin
    ChannelWorker workers[3] = {{"shm", "shm", ""}, {"socket", "socket", ""}, {"shm", "nospin", "channel.spin_us = 0\n"}};
    uint32_t index = 1;
    unsigned char out[kDatagramSize] = {};
    unsigned char in[kDatagramSize * 2] = {};
};

// Runs `rounds` round trips of one variant; the time per round trip in ns,
// or a negative number when one failed (after a message).
double run_block(Bench &bench, Variant variant, long rounds) {
    if (variant >= kChannel) {
        const double ns = worker_block(bench.workers[variant - kChannel], rounds);
        if (ns < 0)
            std::fprintf(stderr, "imagecheck_channel_bench: the %s worker failed\n", kVariantName[variant]);
        return ns;
    }
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < rounds; ++i) {
        if (variant == kFutexFloor) {
            if (!futex_round_trip(bench.futex, bench.out, bench.in)) {
                std::fprintf(stderr, "imagecheck_channel_bench: futex floor round trip timed out\n");
                return -1;
            }
        } else if (!floor_round_trip(bench.floors[variant], bench.out, bench.in)) {
            std::fprintf(stderr, "imagecheck_channel_bench: %s round trip failed: %s\n", kVariantName[variant],
                         std::strerror(errno));
            return -1;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / static_cast<double>(rounds);
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    Bench bench;
    bench.index = options.index;
    std::memcpy(bench.out, "CMI1", 4);

    // The workers first, before this process reads any setting.
    char directory[] = "/tmp/imagecheck-channel-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::perror("imagecheck_channel_bench: mkdtemp");
        return 1;
    }
    bool workers_started = true;
    std::vector<int> worker_fds;
    for (ChannelWorker &worker : bench.workers) {
        workers_started = workers_started && start_worker(&worker, directory, options.index, options.client_cpu,
                                                          worker_fds);
        worker_fds.push_back(worker.fd);
    }
    // Each worker reads its file at its first call, before the first block.
    const auto remove_settings = [&] {
        for (ChannelWorker &worker : bench.workers)
            ::unlink((std::string(directory) + "/platform-" + worker.name + ".conf").c_str());
        ::rmdir(directory);
    };
    for (ChannelWorker &worker : bench.workers) {
        if (workers_started && worker_block(worker, 1) < 0) workers_started = false;
    }
    remove_settings();
    if (!workers_started) {
        std::perror("imagecheck_channel_bench: cannot start the channel workers");
        return 1;
    }

    // The operation must be held before anything is timed.
    bool added = false;
    int held = channel_get(options.index);
    if (held == static_cast<int>(IMGCHKD_ERR_NOT_FOUND) && !options.image.empty()) {
        const int result = channel_change(IMGCHK_MSG_ADD, options.index, options.image);
        if (result != 0) {
            std::fprintf(stderr, "imagecheck_channel_bench: ADD of operation %u failed: result 0x%x\n", options.index,
                         static_cast<unsigned>(result));
            return 1;
        }
        added = true;
        held = channel_get(options.index);
    }
    if (held != 0) {
        std::fprintf(stderr,
                     "imagecheck_channel_bench: operation %u is not readable through the channel (result 0x%x); "
                     "is imagecheckd listening at channel.socket, and is the operation held (or --image given)?\n",
                     options.index, static_cast<unsigned>(held));
        return 1;
    }

    if (!pin_to(options.client_cpu)) return 1;
    for (Floor &floor : bench.floors) {
        if (!start_floor(&floor, options.server_cpu)) return 1;
    }
    if (!start_futex_floor(&bench.futex, options.server_cpu)) return 1;
    int status = 0;
    std::vector<double> samples[kVariants];
    for (int v = 0; v < kVariants && status == 0; ++v) {
        if (options.warmup > 0 && run_block(bench, static_cast<Variant>(v), options.warmup) < 0) status = 1;
    }
    for (long b = 0; b < options.blocks && status == 0; ++b) {
        for (int v = 0; v < kVariants && status == 0; ++v) {
            const double ns = run_block(bench, static_cast<Variant>(v), options.rounds);
            if (ns < 0)
                status = 1;
            else
                samples[v].push_back(ns);
        }
    }
    for (Floor &floor : bench.floors) stop_floor(&floor);
    stop_futex_floor(&bench.futex);
    for (ChannelWorker &worker : bench.workers) stop_worker(&worker);
    if (added) channel_change(IMGCHK_MSG_DELETE, options.index, "");
    if (status != 0) return status;

    double medians[kVariants];
    for (int v = 0; v < kVariants; ++v) {
        medians[v] = median(samples[v]);
        const auto [low, high] = std::minmax_element(samples[v].begin(), samples[v].end());
        std::printf("%-14s  %8.2f us per round trip  (median of %ld blocks of %ld; min %.2f, max %.2f)\n",
                    kVariantName[v], medians[v] / 1000, options.blocks, options.rounds, *low / 1000, *high / 1000);
    }
    // Paired ratios: each block against the floor block of the same round.
    const auto paired = [&](Variant over, Variant under) {
        std::vector<double> ratios;
        for (size_t b = 0; b < samples[over].size(); ++b) ratios.push_back(samples[over][b] / samples[under][b]);
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        struct { double median, low, high; } figure{median(ratios), *low, *high};
        return figure;
    };
    const auto ratio = paired(kChannel, kFloor);
    const auto ratio_socket = paired(kChannelSocket, kFloor);
    const auto ratio_nospin = paired(kChannelNoSpin, kFloor);
    const auto ratio_futex = paired(kFutexFloor, kFloor);
    const auto ratio_poll = paired(kChannel, kFloorPoll);
    const auto ratio_socket_poll = paired(kChannelSocket, kFloorPoll);
    const bool one_processor = options.client_cpu >= 0 && options.client_cpu == options.server_cpu;
    const double goal = one_processor ? kGoalOneProcessor : kGoalFree;
    std::printf("channel shm / floor: %.2f (median of the %zu paired blocks, min %.2f, max %.2f; ratio of the medians "
                "%.2f); goal at most %.1f (%s): %s\n",
                ratio.median, samples[kChannel].size(), ratio.low, ratio.high, medians[kChannel] / medians[kFloor], goal,
                one_processor ? "one processor" : "free", ratio.median <= goal ? "met" : "missed");
    std::printf("channel socket / floor: %.2f (min %.2f, max %.2f)\n", ratio_socket.median, ratio_socket.low,
                ratio_socket.high);
    std::printf("channel shm with spinning off / floor: %.2f (min %.2f, max %.2f)\n", ratio_nospin.median,
                ratio_nospin.low, ratio_nospin.high);
    std::printf("futex floor / floor: %.2f (min %.2f, max %.2f)\n", ratio_futex.median, ratio_futex.low,
                ratio_futex.high);
    std::printf("channel shm / floor+poll: %.2f, channel socket / floor+poll: %.2f (paired)\n", ratio_poll.median,
                ratio_socket_poll.median);
    std::printf("result floor_ns=%.1f floor_poll_ns=%.1f channel_ns=%.1f ratio=%.3f ratio_of_medians=%.3f "
                "ratio_poll=%.3f rounds=%ld blocks=%ld futex_ns=%.1f channel_socket_ns=%.1f ratio_socket=%.3f "
                "ratio_futex=%.3f ratio_min=%.3f ratio_max=%.3f channel_nospin_ns=%.1f ratio_nospin=%.3f\n",
                medians[kFloor], medians[kFloorPoll], medians[kChannel], ratio.median,
                medians[kChannel] / medians[kFloor], ratio_poll.median, options.rounds, options.blocks,
                medians[kFutexFloor], medians[kChannelSocket], ratio_socket.median, ratio_futex.median, ratio.low,
                ratio.high, medians[kChannelNoSpin], ratio_nospin.median);
    return 0;
}
