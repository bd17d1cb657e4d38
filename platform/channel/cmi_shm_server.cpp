// Server side of the shared-region transport: checks a region a client
// hands over, and serves it on a thread of its own. See cmi_server.h and
// cmi_shm.h.
//
// A region is taken only when it cannot hurt the service: a memfd sealed
// against shrinking and growing (a file that could shrink under the mapping
// would kill the service with SIGBUS at the next access) of exactly
// CMI_SHM_SIZE bytes. Each request is copied out of the region before it is
// looked at, and checked by the same validator as a datagram of that length.
//
// The serving thread puts the region's owner word on its robust futex list
// and writes its TID there: if the thread or the whole service dies, the
// kernel marks the word FUTEX_OWNER_DIED and wakes the client that waits on
// it. The list head lives on the thread's stack and is swapped back for the
// C library's own before the thread ends, and a thread that ends normally
// marks the word itself.
//
// Between requests the thread spins a bounded time (channel.spin_us) while
// the client is awake on another processor, then sleeps on the request
// word; it skips the reply's wake while the client is awake (cmi_spin.h).
// It spins only after it served a request, so a client that only wakes
// the word buys no spin. It runs on a small stack of its own size
// (kRegionThreadStack), so that max_clients connections fit a 32-bit
// address space.
#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "cmi_server.h"
#include "cmi_server_internal.h"
#include "cmi_settings.h"
#include "cmi_shm.h"
#include "cmi_spin.h"

namespace cmi_internal {
namespace {

// The serving thread's stack. Measured (the deepest byte written, over the
// whole-system tests of reads and writes), imagecheckd's requests take at
// most 12 KiB of it; the rest is margin, also for a sanitized build's larger
// frames. glibc takes the thread's static TLS from the same mapping and adds
// a guard page. With the region's 140 KiB a connection costs about 400 KiB
// of address space instead of 8.4 MiB with glibc's default stack.
constexpr size_t kRegionThreadStack = 256 * 1024;

struct Region {
    const cmi_server *server = nullptr;
    int fd = -1;
    void *memory = nullptr;
    cmi_frame_header setup{};
    pthread_t thread{};
    std::atomic<uint32_t> stop{0};  // a futex word of this process: 1 when the thread must end
    std::atomic<uint64_t> served{0};
    unsigned char in[CMI_FRAME_MAX];
};

using Registry = std::map<int, std::unique_ptr<Region>>;

Registry &registry_of(cmi_server *server) {
    if (server->regions == nullptr) server->regions = new Registry;
    return *static_cast<Registry *>(server->regions);
}

void serve_region(Region *r) {
    cmi_shm_control *control = cmi_shm_control_of(r->memory);
    robust_list_head *libc_head = nullptr;
    size_t libc_length = 0;
    ::syscall(SYS_get_robust_list, 0, &libc_head, &libc_length);
    robust_list entry{};
    robust_list_head head{};
    head.list.next = &entry;
    entry.next = &head.list;
    head.futex_offset = reinterpret_cast<char *>(&control->owner_word) - reinterpret_cast<char *>(&entry);
    head.list_op_pending = nullptr;
    ::syscall(SYS_set_robust_list, &head, sizeof head);
    control->owner_word.store(static_cast<uint32_t>(::syscall(SYS_gettid)), std::memory_order_release);
    // With spinning off this side never marks itself awake: the client
    // then always wakes it, as before spinning.
    const uint64_t spin_ns = cmi::spin_ns_setting();
    uint32_t mine = spin_ns > 0 ? cmi_cpu_mark() : 0;
    if (spin_ns > 0) control->server_cpu.store(mine, std::memory_order_seq_cst);

    // What the client posted before it was accepted is not a request.
    uint32_t seen = control->request_word.load(std::memory_order_acquire);
    // Accepted: the client may post from now on.
    if (send_reply(r->server, r->fd, r->setup, 0, nullptr, 0) == 0) {
        // A request posted before the stop is still taken, as a datagram
        // already in the socket is read before its hang-up: one that waited
        // past its deadline is dropped with its log line, never acted on.
        // One at most, so a client cannot hold the stop off.
        bool served = false, woken = false;
        for (;;) {
            const bool stopping = r->stop.load(std::memory_order_acquire) != 0;
            const uint32_t posted = control->request_word.load(std::memory_order_acquire);
            if (posted != seen) {
                seen = posted;
                if (!shm_serve_posted(r->server, r->fd, r->memory, posted, r->in)) {
                    // Not worth an answer: the client is dropped, as for such
                    // a datagram; its hang-up reaches the service's loop.
                    ::shutdown(r->fd, SHUT_RDWR);
                    break;
                }
                r->served.fetch_add(1, std::memory_order_relaxed);
                if (stopping) break;
                served = true;
                // An asleep client was woken by the reply: it wakes on its
                // processor and may post the next request within the spin.
                woken = cmi_peer_asleep(control->client_cpu.load(std::memory_order_relaxed));
                continue;
            }
            if (stopping) break;
            if (served && spin_ns > 0) {
                served = false;
                if (cmi_spin_while(control->request_word, seen, control->client_cpu, mine, woken, spin_ns, 0,
                                   [&] { return r->stop.load(std::memory_order_relaxed) == 0; }))
                    continue;
            }
            const cmi_futex_watch watches[2] = {{&control->request_word, seen, true}, {&r->stop, 0, true}};
            // Asleep from here: the client must wake this side.
            if (spin_ns > 0) control->server_cpu.store(mine | CMI_ASLEEP, std::memory_order_seq_cst);
            cmi_futex_wait_any(watches, 2, nullptr);
            if (spin_ns > 0) {
                mine = cmi_cpu_mark();
                control->server_cpu.store(mine, std::memory_order_seq_cst);
            }
        }
    }
    control->server_cpu.store(0, std::memory_order_seq_cst);
    ::syscall(SYS_set_robust_list, libc_head, libc_length);
    control->owner_word.store(FUTEX_OWNER_DIED, std::memory_order_release);
    cmi_futex_wake(&control->owner_word);
}

}  // namespace

bool shm_serve_posted(const cmi_server *server, int fd, void *region, uint32_t posted, unsigned char *in) {
    cmi_shm_control *control = cmi_shm_control_of(region);
    // One reading of the length, then one copy: whatever the client writes
    // into the region afterwards is not seen.
    const uint32_t length = control->request_length.load(std::memory_order_acquire);
    std::memcpy(in, cmi_shm_request_slot(region), std::min<size_t>(length, CMI_FRAME_MAX));
    cmi_request request{};
    const RequestCheck verdict = check_request(server, fd, in, length, &request);
    if (verdict.outcome == CMI_READ_CLOSE) return false;

    unsigned char *out = cmi_shm_reply_slot(region);
    int32_t result = verdict.refusal;
    uint32_t reply_length = 0;
    if (verdict.outcome == CMI_READ_REQUEST && verdict.header.sequence != posted) {
        log_refusal(server, fd,
                    "malformed request (%u bytes) from client fd %d: its sequence %u is not the one posted (%u)",
                 length, fd, verdict.header.sequence, posted);
        result = CMI_ERR_PROTOCOL;
    } else if (verdict.outcome == CMI_READ_REQUEST) {
        result = 0;
        if (server->handler(server->handler_context, fd, &request, &result, out + CMI_FRAME_HEADER_SIZE,
                            &reply_length) == 0)
            return true;  // the service leaves it unanswered
        if (reply_length > CMI_MAX_PAYLOAD) {
            log_line(server, "cannot send a reply of %u bytes to client fd %d (at most %u); answering %s", reply_length,
                     fd, CMI_MAX_PAYLOAD, "CMI_ERR_PROTOCOL");
            result = CMI_ERR_PROTOCOL;
            reply_length = 0;
        }
    }
    cmi_frame_header header{};
    const size_t header_size = make_reply_header(verdict.header, result, reply_length, &header);
    std::memcpy(out, &header, header_size);
    control->reply_length.store(static_cast<uint32_t>(header_size + reply_length), std::memory_order_relaxed);
    control->reply_word.store(posted, std::memory_order_seq_cst);
    // An awake client reads the word before it sleeps: no wake. Its mark is
    // its own to give: a false one only leaves its own call unanswered.
    if (cmi::spin_ns_setting() == 0 || cmi_peer_asleep(control->client_cpu.load(std::memory_order_seq_cst)))
        cmi_futex_wake(&control->reply_word);
    return true;
}

int shm_setup(cmi_server *server, int fd, const cmi_frame_header &setup, int region_fd) {
    const auto refuse = [&](int32_t result, const char *why, const char *detail) {
        log_refusal(server, fd, "refused the shared region of client fd %d: %s%s; it goes on over the socket", fd, why,
                    detail);
        if (region_fd >= 0) ::close(region_fd);
        return send_reply(server, fd, setup, result, nullptr, 0) == 0 ? CMI_READ_ANSWERED : CMI_READ_CLOSE;
    };
    if (server->handler == nullptr) return refuse(CMI_ERR_UNAVAILABLE, "this service serves no shared regions", "");
    if (!cmi_futex_waitv_available()) return refuse(CMI_ERR_UNAVAILABLE, "this kernel has no futex_waitv", "");
    Registry &registry = registry_of(server);
    if (registry.contains(fd)) return refuse(CMI_ERR_PROTOCOL, "it has one already", "");
    if (region_fd < 0) return refuse(CMI_ERR_PROTOCOL, "the set-up frame did not bring exactly one descriptor", "");
    const int seals = ::fcntl(region_fd, F_GET_SEALS);
    if (seals < 0) return refuse(CMI_ERR_PROTOCOL, "it is not a memfd (it has no seals)", "");
    if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return refuse(CMI_ERR_PROTOCOL, "it is not sealed against shrinking and growing", "");
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0)
        return refuse(CMI_ERR_PROTOCOL, "it is sealed against writing", "");
    struct stat st {};
    if (::fstat(region_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(CMI_SHM_SIZE)) {
        char detail[96];
        std::snprintf(detail, sizeof detail, " (%lld bytes, not %zu)", static_cast<long long>(st.st_size),
                      CMI_SHM_SIZE);
        return refuse(CMI_ERR_PROTOCOL, "it is not of a region's size", detail);
    }
    void *memory = ::mmap(nullptr, CMI_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, region_fd, 0);
    if (memory == MAP_FAILED) {
        const int error = errno;
        return refuse(CMI_ERR_PROTOCOL, "it cannot be mapped: ", std::strerror(error));
    }
    auto region = std::make_unique<Region>();
    region->server = server;
    region->fd = fd;
    region->memory = memory;
    region->setup = setup;
    pthread_attr_t attributes;
    int started = ::pthread_attr_init(&attributes);
    if (started == 0) {
        started = ::pthread_attr_setstacksize(&attributes, kRegionThreadStack);
        if (started == 0)
            started = ::pthread_create(
                &region->thread, &attributes,
                [](void *r) -> void * {
                    serve_region(static_cast<Region *>(r));
                    return nullptr;
                },
                region.get());
        ::pthread_attr_destroy(&attributes);
    }
    if (started != 0) {
        ::munmap(memory, CMI_SHM_SIZE);
        return refuse(CMI_ERR_UNAVAILABLE, "no thread to serve it: ", std::strerror(started));
    }
    ::close(region_fd);
    registry.emplace(fd, std::move(region));
    return CMI_READ_ANSWERED;
}

void shm_stop(cmi_server *server, int fd) {
    if (server->regions == nullptr) return;
    Registry &registry = registry_of(server);
    const auto it = registry.find(fd);
    if (it == registry.end()) return;
    Region &r = *it->second;
    r.stop.store(1, std::memory_order_release);
    cmi_futex_wake(&r.stop);
    ::pthread_join(r.thread, nullptr);
    ::munmap(r.memory, CMI_SHM_SIZE);
    registry.erase(it);
}

void shm_stop_all(cmi_server *server) {
    if (server->regions == nullptr) return;
    Registry &registry = registry_of(server);
    while (!registry.empty()) shm_stop(server, registry.begin()->first);
    delete &registry;
    server->regions = nullptr;
}

}  // namespace cmi_internal

extern "C" uint64_t cmi_server_region_requests(const cmi_server *server, int fd) {
    if (server->regions == nullptr) return 0;
    const auto &registry = *static_cast<const cmi_internal::Registry *>(server->regions);
    const auto it = registry.find(fd);
    return it == registry.end() ? 0 : it->second->served.load(std::memory_order_relaxed);
}
