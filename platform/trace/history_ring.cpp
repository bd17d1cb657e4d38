// The ring over a file reached only through system calls: opening validates
// or initialises the file under a short flock (history_file.cpp), appending
// stores one slot with pwrite, reading copies the slots with pread
// (history_reader.cpp); the sequence lease and the format table have files
// of their own (see history_ring.h).
#include "history_ring.h"

#include "deferred_format.h"
#include "history_file.h"

#include "process_id.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {

using namespace history_file;

namespace {

// True when the caller's `format` still holds the first `size` bytes of
// `text` (its characters and NUL). When those bytes all lie in the page of
// the format's first byte, which the caller's string proves readable, one
// memcmp of known length compares them (a difference may be found past the
// caller's NUL, but never outside that page); otherwise strncmp, which reads
// no byte past a difference.
__attribute__((no_sanitize_address)) inline bool still_holds(const char *format, const char *text, size_t size) {
    constexpr uintptr_t kPage = 4096;
    if ((reinterpret_cast<uintptr_t>(format) % kPage) + size > kPage) return std::strncmp(format, text, size) == 0;
    return std::memcmp(format, text, size) == 0;
}

}  // namespace

std::unique_ptr<HistoryRing> HistoryRing::open_for_append(const std::string &path, uint32_t slot_count,
                                                          std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    error->clear();
    if (path.empty() || path.size() >= PATH_MAX) {
        *error = "trace history path is empty or too long";
        return nullptr;
    }
    if (slot_count < kHistoryMinSlots || slot_count > kHistoryMaxSlots) {
        *error = describe(path, "slot count " + std::to_string(slot_count) + " is outside " +
                                    std::to_string(kHistoryMinSlots) + ".." + std::to_string(kHistoryMaxSlots));
        return nullptr;
    }
    uint32_t slots = 0;
    const int fd = open_writer_locked(path, slot_count, 1, &slots, error);
    if (fd < 0) return nullptr;
    flock(fd, LOCK_UN);
    return std::unique_ptr<HistoryRing>(new HistoryRing(path, fd, slots, slot_count, true));
}

HistoryRing::HistoryRing(std::string path, int fd, uint32_t slot_count, uint32_t asked_slots, bool writable)
    : path_(std::move(path)), asked_slots_(asked_slots), writable_(writable), fd_(fd), slot_count_(slot_count),
      owner_pid_(platform::current_pid()) {
    if (writable_) format_cache_.reset(new CachedFormat[kFormatCacheSize]);
}

HistoryRing::~HistoryRing() {
    if (fd_ >= 0) close(fd_);
}

uint32_t HistoryRing::slot_count() const {
    std::lock_guard<SpinLock> lock(mutex_);
    return slot_count_;
}

namespace {

int64_t realtime_ns(timespec *now) {
    clock_gettime(CLOCK_REALTIME, now);
    return int64_t{now->tv_sec} * 1000000000 + now->tv_nsec;
}

}  // namespace

// Caller holds mutex_. The common case: this process's lease has a number
// left and is neither too old nor from a clock set back since. (A stopped
// ring has an empty lease, see reopen_locked.)
inline bool HistoryRing::take_sequence(int64_t now_ns, pid_t pid, uint64_t *sequence) {
    if (lease_next_ != lease_end_ && now_ns < lease_deadline_ns_ && now_ns >= lease_earliest_ns_ &&
        pid == owner_pid_) {
        *sequence = lease_next_++;
        return true;
    }
    return take_sequence_renewing(now_ns, pid, sequence);
}

// Caller holds mutex_; `slot` is complete but for its checksum.
inline bool HistoryRing::store_locked(HistorySlot *slot) {
    slot->checksum = slot_checksum(slot->sequence, *slot);
    const uint32_t index = static_cast<uint32_t>((slot->sequence - 1) % slot_count_);
    // One write of the filled part: a concurrent reader sees the old slot, the
    // new one or a mix that fails its checksum. Stale payload bytes beyond
    // `length` stay and are never read.
    const size_t length = offsetof(HistorySlot, payload) + slot->length;
    const ssize_t wrote = pwrite(fd_, slot, length, static_cast<off_t>(slot_offset(index)));
    if (wrote == static_cast<ssize_t>(length)) return true;
    return wrote < 0 && errno == EINTR && pwrite_all(fd_, slot, length, slot_offset(index));
}

bool HistoryRing::append(uint32_t event_class, const void *data, uint32_t length) {
    if (!writable_ || (data == nullptr && length != 0)) return false;
    HistorySlot slot;
    timespec now{};
    const int64_t now_ns = realtime_ns(&now);
    const uint32_t kept = std::min(length, kHistoryMaxPayload);
    slot.time_sec = now.tv_sec;
    slot.time_nsec = static_cast<uint32_t>(now.tv_nsec);
    const pid_t pid = platform::current_pid();
    slot.pid = static_cast<uint32_t>(pid);
    slot.event_class = event_class;
    slot.length = static_cast<uint16_t>(kept);
    slot.kind = kRecordRaw;
    slot.full_length = length;
    if (kept != 0) std::memcpy(slot.payload, data, kept);

    std::lock_guard<SpinLock> lock(mutex_);
    if (!take_sequence(now_ns, pid, &slot.sequence)) return false;
    return store_locked(&slot);
}

bool HistoryRing::append_formatted(uint32_t event_class, uint32_t level, const char *format, va_list args) {
    if (!writable_ || format == nullptr) return false;
    {
        // The slot is filled as the values come, so that few of them are
        // held across the calls below.
        HistorySlot slot;
        timespec now{};
        const int64_t now_ns = realtime_ns(&now);
        slot.time_sec = now.tv_sec;
        slot.time_nsec = static_cast<uint32_t>(now.tv_nsec);
        const pid_t pid = platform::current_pid();
        slot.pid = static_cast<uint32_t>(pid);
        slot.event_class = event_class;
        slot.kind = kRecordDeferred;
        HistoryDeferredHead head{level, 0, 0};
        std::lock_guard<SpinLock> lock(mutex_);
        const CachedFormat *cached = known_format_locked(format);
        if (cached == nullptr) cached = cached_format_locked(format);
        if (cached != nullptr) {
            const size_t arguments = encode_arguments(cached->plan, args, slot.payload + sizeof(head));
            slot.length = static_cast<uint16_t>(sizeof(head) + arguments);
            slot.full_length = slot.length;
            const uint64_t stamp = cache_stamp_;
            if (!take_sequence(now_ns, pid, &slot.sequence)) return false;
            if (cache_stamp_ != stamp) {
                // The lease found the file initialised anew: intern the format again.
                cached = cached_format_locked(format);
                if (cached == nullptr) return false;
            }
            head.format_id = cached->id;
            head.format_checksum = cached->checksum;
            std::memcpy(slot.payload, &head, sizeof(head));
            return store_locked(&slot);
        }
    }
    // Not deferrable (or the table is full): the line as the record holds it
    // when it is formatted at once, a level word and a NUL-terminated text.
    struct {
        uint32_t level;
        char text[kTraceTextSize];
    } line;
    line.level = level;
    if (std::vsnprintf(line.text, sizeof(line.text), format, args) < 0) line.text[0] = '\0';
    return append(event_class, &line, static_cast<uint32_t>(sizeof(line.level) + std::strlen(line.text) + 1));
}

size_t HistoryRing::format_cache_start(const char *format) {
    const uint64_t key = reinterpret_cast<uintptr_t>(format);
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) % kFormatCacheSize;
}

// Caller holds mutex_. The common case: `format` found where it was first
// cached, with the same text; null otherwise (cached_format_locked decides).
const HistoryRing::CachedFormat *HistoryRing::known_format_locked(const char *format) const {
    const CachedFormat &entry = format_cache_[format_cache_start(format)];
    if (entry.key != format || !entry.deferred || !still_holds(format, entry.text, size_t{entry.length} + 1))
        return nullptr;
    return &entry;
}

// Caller holds mutex_, and the file lock when `release_old` is set; on
// success the new descriptor holds the file lock. A path that cannot be used
// any more stops the ring.
bool HistoryRing::reopen_locked(bool release_old) {
    std::string error;
    uint32_t slots = 0;
    const int fd = open_writer_locked(path_, asked_slots_, std::max<uint64_t>(lease_end_, 1), &slots, &error);
    if (release_old) flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = fd;
    owner_pid_ = platform::current_pid();
    if (fd < 0) {
        lease_next_ = lease_end_;  // nothing more is handed out
        if (!stopped_.exchange(true)) std::fprintf(stderr, "trace history: %s; recording nothing\n", error.c_str());
        return false;
    }
    slot_count_ = slots;
    return true;
}

}  // namespace platform::trace
