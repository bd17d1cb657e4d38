// The load of the throughput benchmark: K managers, each a process with one
// UDP socket, sending SNMPv2c GETs of one object to an agent, one at a time,
// a bounded number each.
//
// The request is encoded once and only its request id changes, so a manager
// spends a send and a receive per GET and almost nothing else: the agent is
// the bottleneck, not the client. Every answer must be the agent's first
// answer byte for byte (its request id aside), with error-status 0 and a
// value (not noSuchObject, noSuchInstance or endOfMibView).
//
//     imagecheck_get_load --port P --community C --oid 1.3.6... [--managers K]
//                         [--requests N] [--warmup N] [--timeout-ms MS]
//
// Each manager makes --warmup GETs, then waits for the others; all start the
// timed --requests GETs together. Output: a readable line, then `result
// managers=K requests=TOTAL wall_ns=... rps=... mean_latency_ns=...`, with
// rps the total over the wall time from the start to the last manager's end.
// Exit 0 when every GET got its answer, 1 otherwise, 2 on a bad command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxCommunity = 255;
constexpr size_t kMaxArcs = 128;
// Request ids stay in [2^24, 2^31): always 4 octets of minimal BER.
constexpr uint32_t kFirstRequestId = 0x01000000;
constexpr uint32_t kRequestIdSpan = 0x7e000000;

struct Options {
    long port = 0;
    std::string community;
    std::vector<uint32_t> arcs;
    long managers = 1;
    long requests = 1000;
    long warmup = 100;
    long timeout_ms = 2000;
};

[[noreturn]] void usage_error(const char *message, const char *value) {
    std::fprintf(stderr, "imagecheck_get_load: %s%s%s\n", message, value ? ": " : "", value ? value : "");
    std::fprintf(stderr, "usage: imagecheck_get_load --port P --community C --oid OID [--managers K] [--requests N]\n"
                         "                           [--warmup N] [--timeout-ms MS]\n");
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

std::vector<uint32_t> parse_oid(const char *text) {
    std::vector<uint32_t> arcs;
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    while (!rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string arc(rest.substr(0, dot));
        if (arc.empty() || arc.find_first_not_of("0123456789") != std::string::npos || arc.size() > 10 ||
            std::stoull(arc) > UINT32_MAX)
            usage_error("--oid must be dotted numbers", text);
        arcs.push_back(static_cast<uint32_t>(std::stoull(arc)));
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    if (arcs.size() < 2 || arcs.size() > kMaxArcs || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
        usage_error("--oid is not a valid object identifier", text);
    return arcs;
}

Options parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage_error("missing value after", argv[i]);
        const char *value = argv[++i];
        if (arg == "--port")
            options.port = parse_count(value, 1, 65535, "--port");
        else if (arg == "--community") {
            if (std::strlen(value) > kMaxCommunity) usage_error("--community is longer than 255 bytes", nullptr);
            options.community = value;
        } else if (arg == "--oid")
            options.arcs = parse_oid(value);
        else if (arg == "--managers")
            options.managers = parse_count(value, 1, 256, "--managers");
        else if (arg == "--requests")
            options.requests = parse_count(value, 1, 10000000, "--requests");
        else if (arg == "--warmup")
            options.warmup = parse_count(value, 1, 10000000, "--warmup");
        else if (arg == "--timeout-ms")
            options.timeout_ms = parse_count(value, 1, 60000, "--timeout-ms");
        else
            usage_error("unknown option", argv[i - 1]);
    }
    if (options.port == 0 || options.arcs.empty()) usage_error("--port and --oid are required", nullptr);
    return options;
}

// ---- BER, just what a GetRequest needs

void put_length(Bytes &out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
    } else if (length <= 0xff) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(length)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    }
}

Bytes tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes encode_oid(const std::vector<uint32_t> &arcs) {
    Bytes content;
    auto put_arc = [&content](uint64_t arc) {
        unsigned char groups[10];
        int n = 0;
        do {
            groups[n++] = static_cast<unsigned char>(arc & 0x7f);
            arc >>= 7;
        } while (arc != 0);
        while (n-- > 0) content.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
    };
    put_arc(uint64_t{arcs[0]} * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put_arc(arcs[i]);
    return tlv(0x06, content);
}

struct Request {
    Bytes bytes;
    size_t id_offset;  // the 4 octets of the request id
};

Request encode_get(const Options &options) {
    const Bytes id = {0x02, 0x04, 0, 0, 0, 0};
    const Bytes varbinds = tlv(0x30, tlv(0x30, cat({encode_oid(options.arcs), Bytes{0x05, 0x00}})));
    const Bytes pdu = tlv(0xa0, cat({id, Bytes{0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, varbinds}));
    const Bytes community = tlv(0x04, Bytes(options.community.begin(), options.community.end()));
    const Bytes message = tlv(0x30, cat({Bytes{0x02, 0x01, 0x01}, community, pdu}));
    // The id is the first INTEGER of the PDU: after the message's header,
    // the version, the community and the PDU's header.
    const size_t pdu_at = message.size() - pdu.size();
    const size_t id_at = pdu_at + (pdu.size() - (id.size() + 6 + varbinds.size())) + 2;
    return Request{message, id_at};
}

void put_id(unsigned char *at, uint32_t id) {
    const uint32_t wire = htonl(id);
    std::memcpy(at, &wire, sizeof wire);
}

// Reads a tag and length at `at`; returns the content's offset, or nothing.
std::optional<size_t> header(const Bytes &b, size_t at, unsigned char tag, size_t *length) {
    if (at + 2 > b.size() || b[at] != tag) return std::nullopt;
    size_t n = b[at + 1];
    at += 2;
    if (n & 0x80) {
        const size_t octets = n & 0x7f;
        if (octets == 0 || octets > 2 || at + octets > b.size()) return std::nullopt;
        n = 0;
        for (size_t i = 0; i < octets; ++i) n = (n << 8) | b[at++];
    }
    if (at + n > b.size()) return std::nullopt;
    *length = n;
    return at;
}

// Where the request id of a GetResponse is, when the response carries it,
// error-status 0 and a value; otherwise nothing.
std::optional<size_t> check_response(const Bytes &b, uint32_t id) {
    size_t n = 0;
    auto at = header(b, 0, 0x30, &n);
    if (!at) return std::nullopt;
    at = header(b, *at, 0x02, &n);  // version
    if (!at) return std::nullopt;
    at = header(b, *at + n, 0x04, &n);  // community
    if (!at) return std::nullopt;
    at = header(b, *at + n, 0xa2, &n);  // GetResponse
    if (!at) return std::nullopt;
    const size_t id_at = *at + 2;
    at = header(b, *at, 0x02, &n);
    if (!at || n != 4) return std::nullopt;
    uint32_t wire;
    std::memcpy(&wire, b.data() + *at, 4);
    if (ntohl(wire) != id) return std::nullopt;
    at = header(b, *at + n, 0x02, &n);  // error-status
    if (!at || n != 1 || b[*at] != 0) return std::nullopt;
    at = header(b, *at + n, 0x02, &n);  // error-index
    if (!at) return std::nullopt;
    at = header(b, *at + n, 0x30, &n);  // varbind list
    if (!at) return std::nullopt;
    at = header(b, *at, 0x30, &n);  // varbind
    if (!at) return std::nullopt;
    at = header(b, *at, 0x06, &n);  // name
    if (!at) return std::nullopt;
    const size_t value_at = *at + n;
    if (value_at >= b.size() || b[value_at] == 0x80 || b[value_at] == 0x81 || b[value_at] == 0x82)
        return std::nullopt;
    return id_at;
}

struct Manager {
    int fd;
    Request request;
    Bytes reference;  // the first answer
    size_t reference_id_at = 0;
    Bytes in;
    uint32_t next_id;
    int timeout_ms;
};

// One GET and its answer; false when none came within the bound or it is
// not the reference answer.
bool get(Manager &m) {
    const uint32_t id = kFirstRequestId + (m.next_id++ % kRequestIdSpan);
    put_id(m.request.bytes.data() + m.request.id_offset, id);
    if (::send(m.fd, m.request.bytes.data(), m.request.bytes.size(), 0) !=
        static_cast<ssize_t>(m.request.bytes.size()))
        return false;
    for (;;) {
        pollfd p{m.fd, POLLIN, 0};
        if (::poll(&p, 1, m.timeout_ms) != 1) {
            std::fprintf(stderr, "imagecheck_get_load: no answer within %d ms\n", m.timeout_ms);
            return false;
        }
        const ssize_t n = ::recv(m.fd, m.in.data(), m.in.size(), 0);
        if (n <= 0) return false;
        Bytes answer(m.in.begin(), m.in.begin() + n);
        if (m.reference.empty()) {
            const auto id_at = check_response(answer, id);
            if (!id_at) {
                std::fprintf(stderr, "imagecheck_get_load: the first answer is no value of the object\n");
                return false;
            }
            m.reference = answer;
            m.reference_id_at = *id_at;
            return true;
        }
        uint32_t wire;
        if (answer.size() != m.reference.size()) return false;
        std::memcpy(&wire, answer.data() + m.reference_id_at, 4);
        if (ntohl(wire) != id) continue;  // a late answer to an earlier request: not ours
        std::memcpy(answer.data() + m.reference_id_at, m.reference.data() + m.reference_id_at, 4);
        if (answer != m.reference) {
            std::fprintf(stderr, "imagecheck_get_load: an answer differs from the first one\n");
            return false;
        }
        return true;
    }
}

struct Outcome {
    uint64_t ok;
    uint64_t elapsed_ns;
};

// A manager's process: warm up, report ready, wait for the start, run.
[[noreturn]] void run_manager(const Options &options, long number, int ready_fd, int go_fd, int result_fd) {
    Manager m{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), encode_get(options), {}, 0, Bytes(kMaxDatagram),
              static_cast<uint32_t>(number) * 0x00100000u, static_cast<int>(options.timeout_ms)};
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<uint16_t>(options.port));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m.fd < 0 || ::connect(m.fd, reinterpret_cast<sockaddr *>(&agent), sizeof agent) != 0) ::_exit(1);
    for (long i = 0; i < options.warmup; ++i)
        if (!get(m)) ::_exit(1);
    const char ready = 'r';
    if (::write(ready_fd, &ready, 1) != 1) ::_exit(1);
    char go;
    if (::read(go_fd, &go, 1) != 0) ::_exit(1);  // the parent closes it to start everyone
    Outcome outcome{0, 0};
    const auto start = Clock::now();
    for (long i = 0; i < options.requests; ++i) {
        if (!get(m)) break;
        ++outcome.ok;
    }
    outcome.elapsed_ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (::write(result_fd, &outcome, sizeof outcome) != sizeof outcome) ::_exit(1);
    ::_exit(outcome.ok == static_cast<uint64_t>(options.requests) ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    int ready[2], go[2], results[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(results) != 0) {
        std::perror("imagecheck_get_load: pipe");
        return 1;
    }
    std::vector<pid_t> children;
    for (long k = 0; k < options.managers; ++k) {
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("imagecheck_get_load: fork");
            break;
        }
        if (child == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(results[0]);
            run_manager(options, k, ready[1], go[0], results[1]);
        }
        children.push_back(child);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(results[1]);
    // Every manager reports ready, or its end of the pipe closes when it fails.
    long ready_count = 0;
    char byte;
    while (ready_count < static_cast<long>(children.size()) && ::read(ready[0], &byte, 1) == 1) ++ready_count;
    const auto start = Clock::now();
    ::close(go[1]);
    bool all_ok = ready_count == options.managers;
    for (const pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) all_ok = false;
    }
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    uint64_t total = 0, latency_sum = 0;
    Outcome outcome;
    while (::read(results[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome)) {
        total += outcome.ok;
        latency_sum += outcome.elapsed_ns;
    }
    if (!all_ok || total != static_cast<uint64_t>(options.managers * options.requests)) {
        std::fprintf(stderr, "imagecheck_get_load: %llu of %ld GETs answered as expected\n",
                     static_cast<unsigned long long>(total), options.managers * options.requests);
        return 1;
    }
    const double rps = static_cast<double>(total) / (wall_ns / 1e9);
    const double mean_latency = static_cast<double>(latency_sum) / static_cast<double>(total);
    std::printf("%ld managers, %llu GETs in %.3f s: %.0f per second, %.1f us each as a manager sees it\n",
                options.managers, static_cast<unsigned long long>(total), wall_ns / 1e9, rps, mean_latency / 1000);
    std::printf("result managers=%ld requests=%llu wall_ns=%.0f rps=%.1f mean_latency_ns=%.1f\n", options.managers,
                static_cast<unsigned long long>(total), wall_ns, rps, mean_latency);
    return 0;
}
