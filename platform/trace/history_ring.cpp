// The ring over a file reached only through system calls: opening validates
// or initialises the file under a short flock, appending stores one slot with
// pwrite, reading copies the slots with pread (see history_ring.h).
#include "history_ring.h"

#include "deferred_format.h"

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
namespace {

// Opening waits at most about 1 s for another process that initialises the file.
constexpr int kOpenLockAttempts = 1000;
constexpr long kOpenLockPauseNs = 1000 * 1000;
// A lease renewal waits at most about 10 ms; the record is dropped after that.
constexpr int kLeaseLockAttempts = 100;
constexpr long kLeaseLockPauseNs = 100 * 1000;

std::string describe(const std::string &path, const std::string &what) { return path + ": " + what; }

std::string describe_errno(const std::string &path, const char *action, int error) {
    return describe(path, std::string(action) + ": " + std::strerror(error));
}

std::string open_problem(const std::string &path, int error) {
    if (error == ELOOP) return describe(path, "is a symbolic link; refusing it");
    if (error == EISDIR) return describe(path, "is not a regular file; refusing it");
    return describe_errno(path, "cannot open", error);
}

// Why this process is not to trust the history file that `st` (an fstat of
// the opened descriptor) describes; empty when it may. A file of more than
// one link may be another name of someone else's file, which the ring would
// overwrite; one that group or others may write lets them forge records; and
// a writer uses only a file of its own user, since the owner can do either.
// Readers do not ask for their own user: root reads the ring snmpd's user
// writes.
std::string distrust_of(const struct stat &st, bool writer) {
    if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links";
    if (writer && st.st_uid != geteuid())
        return "is owned by uid " + std::to_string(st.st_uid) + ", not by this process's uid " +
               std::to_string(geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("is writable by group or others (mode ") + mode + ")";
    }
    return {};
}

void pause_ns(long ns) {
    timespec pause{0, ns};
    nanosleep(&pause, nullptr);
}

uint64_t slot_offset(uint32_t index) { return history_slot_offset(index); }

// Creates the missing directories above `path`, each with mode 0700.
bool make_parent_directories(const std::string &path, std::string *error) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return true;
    for (size_t end = path.find('/', 1); end != std::string::npos && end <= last; end = path.find('/', end + 1)) {
        const std::string dir = path.substr(0, end);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = describe_errno(dir, "cannot create directory", errno);
            return false;
        }
    }
    return true;
}

bool lock_bounded(int fd, int operation, int attempts, long pause, const std::string &path, std::string *error) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = describe_errno(path, "cannot lock", errno);
            return false;
        }
        pause_ns(pause);
    }
    *error = describe(path, "locked by another process for too long");
    return false;
}

bool pread_all(int fd, void *out, size_t length, uint64_t offset, size_t *got) {
    auto *bytes = static_cast<uint8_t *>(out);
    *got = 0;
    while (*got < length) {
        const ssize_t n = pread(fd, bytes + *got, length - *got, static_cast<off_t>(offset + *got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;  // end of file
        *got += static_cast<size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void *data, size_t length, uint64_t offset) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(length);
    }
    return false;
}

enum class HeaderCheck { kValid, kTooShort, kForeign, kOtherVersion, kBadGeometry, kTruncated };

HeaderCheck check_header(const HistoryFileHeader &header, uint64_t file_size) {
    if (file_size < sizeof(HistoryFileHeader)) return HeaderCheck::kTooShort;
    if (std::memcmp(header.magic, kHistoryMagic, sizeof(kHistoryMagic)) != 0) return HeaderCheck::kForeign;
    if (header.version != kHistoryVersion) return HeaderCheck::kOtherVersion;
    if (header.header_size != sizeof(HistoryFileHeader) || header.slot_size != sizeof(HistorySlot) ||
        header.slot_count < kHistoryMinSlots || header.slot_count > kHistoryMaxSlots || header.next_sequence == 0 ||
        (header.next_sequence & kSlotBusy) != 0 || header.format_slots != kHistoryFormatSlots ||
        header.format_count > kHistoryFormatSlots)
        return HeaderCheck::kBadGeometry;
    if (file_size < history_file_size(header.slot_count)) return HeaderCheck::kTruncated;
    return HeaderCheck::kValid;
}

std::string header_problem(HeaderCheck check, const HistoryFileHeader &header) {
    switch (check) {
    case HeaderCheck::kValid: return "valid";
    case HeaderCheck::kTooShort: return "too short to be a trace history file";
    case HeaderCheck::kForeign: return "not a trace history file";
    case HeaderCheck::kOtherVersion:
        return "trace history version " + std::to_string(header.version) + ", expected " +
               std::to_string(kHistoryVersion);
    case HeaderCheck::kBadGeometry: return "trace history header is corrupt";
    case HeaderCheck::kTruncated: return "trace history file is truncated";
    }
    return "unknown";
}

// The header of the file behind `fd` and how it checks against the file's size.
HeaderCheck read_header(int fd, HistoryFileHeader *header, const std::string &path, std::string *error) {
    *header = HistoryFileHeader{};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = describe_errno(path, "cannot stat", errno);
        return HeaderCheck::kTooShort;
    }
    size_t got = 0;
    if (!pread_all(fd, header, sizeof(*header), 0, &got)) {
        *error = describe_errno(path, "cannot read header", errno);
        return HeaderCheck::kTooShort;
    }
    return check_header(*header, got < sizeof(*header) ? got : static_cast<uint64_t>(st.st_size));
}

// Gives the file its blocks, so that a record is not lost for want of space
// later (the default location is a tmpfs).
bool reserve_space(int fd, uint64_t needed, const std::string &path, std::string *error) {
    if (fallocate(fd, 0, 0, static_cast<off_t>(needed)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        *error = describe_errno(path, "cannot reserve space", errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= needed) return true;
    if (ftruncate(fd, static_cast<off_t>(needed)) != 0) {
        *error = describe_errno(path, "cannot size", errno);
        return false;
    }
    return true;
}

// Lays a fresh ring of `slot_count` empty slots over the file, numbering from
// `first_sequence`. The header, magic included, goes in last with one write,
// so nobody trusts a half-made file. Caller holds the exclusive lock.
bool initialise(int fd, uint32_t slot_count, uint64_t first_sequence, const std::string &path, std::string *error) {
    if (ftruncate(fd, 0) != 0) {
        *error = describe_errno(path, "cannot clear", errno);
        return false;
    }
    if (!reserve_space(fd, history_file_size(slot_count), path, error)) return false;
    HistoryFileHeader header{};
    std::memcpy(header.magic, kHistoryMagic, sizeof(kHistoryMagic));
    header.version = kHistoryVersion;
    header.header_size = sizeof(HistoryFileHeader);
    header.slot_size = sizeof(HistorySlot);
    header.slot_count = slot_count;
    header.next_sequence = first_sequence;
    header.format_count = 0;
    header.format_slots = kHistoryFormatSlots;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<uint64_t> initialised{0};
    header.init_stamp = (uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec)) ^
                        (uint64_t(platform::current_pid()) << 40) ^ (initialised.fetch_add(1) << 32);
    if (!pwrite_all(fd, &header, sizeof(header), 0)) {
        *error = describe_errno(path, "cannot write header", errno);
        return false;
    }
    return true;
}

// Under the exclusive lock: the file's header, after re-initialising the file
// with `slot_count` slots when it is not a whole, valid ring.
bool ensure_ring(int fd, uint32_t slot_count, uint64_t first_sequence, HistoryFileHeader *header,
                 const std::string &path, std::string *error) {
    if (read_header(fd, header, path, error) == HeaderCheck::kValid) return true;
    if (!error->empty()) return false;  // the file could not be read at all
    if (!initialise(fd, slot_count, first_sequence, path, error)) return false;
    if (read_header(fd, header, path, error) == HeaderCheck::kValid) return true;
    if (error->empty()) *error = describe(path, "changed while it was initialised");
    return false;
}

void unlock_and_close(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
}

// Opens (creating as needed) the ring at `path` for writing and returns its
// descriptor holding the exclusive lock, or -1 with the reason in `error`.
int open_writer_locked(const std::string &path, uint32_t slot_count, uint64_t first_sequence, uint32_t *slots,
                       std::string *error) {
    if (!make_parent_directories(path, error)) return -1;
    // The file is judged by what the opened descriptor names, so that it
    // cannot be swapped between the check and the use; nothing is written
    // to it before it passes. A file removed right after it was opened (no
    // link left) is opened again, a few times at most.
    int fd = -1;
    struct stat st {};
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = open_problem(path, errno);
            return -1;
        }
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            *error = describe(path, "is not a regular file; refusing it");
            return -1;
        }
        if (st.st_nlink == 0 && attempt < 2) {
            close(fd);
            fd = -1;
        }
    }
    const std::string distrust = distrust_of(st, true);
    if (!distrust.empty()) {
        close(fd);
        *error = describe(path, distrust + "; refusing it");
        return -1;
    }
    if (!lock_bounded(fd, LOCK_EX, kOpenLockAttempts, kOpenLockPauseNs, path, error)) {
        close(fd);
        return -1;
    }
    HistoryFileHeader header{};
    if (!ensure_ring(fd, slot_count, first_sequence, &header, path, error) ||
        !reserve_space(fd, history_file_size(header.slot_count), path, error)) {
        unlock_and_close(fd);
        return -1;
    }
    *slots = header.slot_count;
    return fd;
}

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

// Checksum over the committed sequence number, the slot's fields before the
// checksum, and the kept payload: the bytes the writer stores, no more.
// `slot.length` must already be bounded.
uint32_t slot_checksum(uint64_t sequence, const HistorySlot &slot) {
    static_assert(offsetof(HistorySlot, checksum) == 36 && offsetof(HistorySlot, time_sec) == 8);
    const auto *fields = reinterpret_cast<const unsigned char *>(&slot.time_sec);
    uint64_t words[3];
    std::memcpy(words, fields, sizeof(words));  // bytes 8..31; full_length follows, then the checksum
    uint64_t hash = history_hash_mix(sequence, words[0]);
    hash = history_hash_mix(hash, words[1]);
    hash = history_hash_mix(hash, words[2]);  // holds slot.length
    hash = history_hash_mix(hash, uint64_t{slot.full_length});
    return history_hash_finish(history_hash_words(slot.payload, slot.length, hash));
}

bool format_entry_valid(const HistoryFormatEntry &entry) {
    return entry.length >= 1 && entry.length <= kHistoryFormatMaxLength &&
           std::memchr(entry.text, '\0', entry.length) == nullptr &&
           history_hash(entry.text, entry.length, 0) == entry.checksum;
}

enum class SlotState { kEmpty, kBusy, kIntact, kDamaged };

SlotState check_slot(const HistorySlot &slot, uint32_t index, uint32_t slot_count) {
    if (slot.sequence == 0) return SlotState::kEmpty;
    if ((slot.sequence & kSlotBusy) != 0) return SlotState::kBusy;
    if ((slot.sequence - 1) % slot_count != index || slot.length > kHistoryMaxPayload ||
        (slot.kind != kRecordRaw && slot.kind != kRecordDeferred) ||
        slot.full_length < slot.length || slot_checksum(slot.sequence, slot) != slot.checksum)
        return SlotState::kDamaged;
    return SlotState::kIntact;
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

std::unique_ptr<HistoryRing> HistoryRing::open_for_read(const std::string &path, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    error->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = open_problem(path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = describe(path, "is not a regular file; refusing it");
        return nullptr;
    }
    const std::string distrust = distrust_of(st, false);
    if (!lock_bounded(fd, LOCK_SH, kOpenLockAttempts, kOpenLockPauseNs, path, error)) {
        close(fd);
        return nullptr;
    }
    HistoryFileHeader header{};
    const HeaderCheck check = read_header(fd, &header, path, error);
    flock(fd, LOCK_UN);
    if (check != HeaderCheck::kValid) {
        if (error->empty()) *error = describe(path, header_problem(check, header));
        close(fd);
        return nullptr;
    }
    auto ring = std::unique_ptr<HistoryRing>(new HistoryRing(path, fd, header.slot_count, header.slot_count, false));
    ring->distrust_ = distrust;
    return ring;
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

// Caller holds mutex_.
bool HistoryRing::take_sequence_renewing(int64_t now_ns, pid_t pid, uint64_t *sequence) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (pid != owner_pid_) {
        // A forked child shares the parent's open file description, and with
        // it the parent's file lock, and holds a copy of its lease: it leaves
        // both to the parent and opens the file anew.
        lease_next_ = lease_end_;
        if (!reopen_locked(false)) return false;
        flock(fd_, LOCK_UN);
    }
    // The clock is the wall clock of the record's time stamp, read before the
    // lock: a writer that waited for the lock may bring a time a little
    // before the lease began. A lease also ends when the clock is set back
    // by more than a lease's lifetime.
    const bool expired = now_ns >= lease_deadline_ns_ || now_ns < lease_deadline_ns_ - 2 * kLeaseLifetimeNs;
    if ((lease_next_ == lease_end_ || expired) && !renew_lease(now_ns)) return false;
    *sequence = lease_next_++;
    return true;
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

// Caller holds mutex_. The cached plan and table entry of `format`, interning
// it on its first use; null when it is not to be deferred. The pointer is the
// key, and the text is compared too, since another library loaded later may
// hold another format at the same address.
const HistoryRing::CachedFormat *HistoryRing::cached_format_locked(const char *format) {
    const size_t start = format_cache_start(format);
    CachedFormat *free_entry = nullptr;
    for (size_t probe = 0; probe < kFormatCacheSize; ++probe) {
        CachedFormat &entry = format_cache_[(start + probe) % kFormatCacheSize];
        if (entry.key == nullptr) {
            free_entry = &entry;
            break;
        }
        if (entry.key == format) {
            if (std::strncmp(format, entry.text, size_t{entry.length} + 1) == 0)
                return entry.deferred ? &entry : nullptr;
            free_entry = &entry;  // the address holds another format now
            break;
        }
    }
    if (free_entry == nullptr) return nullptr;  // cache full: formatted at once
    const size_t length = strnlen(format, kHistoryFormatMaxLength + 1);
    if (length == 0 || length > kHistoryFormatMaxLength) return nullptr;
    CachedFormat candidate;
    candidate.key = format;
    candidate.length = static_cast<uint16_t>(length);
    std::memcpy(candidate.text, format, length + 1);
    candidate.checksum = history_hash(format, length, 0);
    candidate.deferred = plan_format(format, length, &candidate.plan);
    if (candidate.deferred && !intern_locked(candidate.text, length, candidate.checksum, &candidate.id))
        return nullptr;  // not cached: the next use tries again
    *free_entry = candidate;
    return free_entry->deferred ? free_entry : nullptr;
}

// Caller holds mutex_.
void HistoryRing::clear_format_cache_locked(uint64_t stamp) {
    if (stamp == cache_stamp_) return;
    for (size_t i = 0; i < kFormatCacheSize; ++i) format_cache_[i].key = nullptr;
    cache_stamp_ = stamp;
}

// Caller holds mutex_. Finds `text` in the file's format table or adds it,
// under the file lock; false when the table is full or the file unusable.
bool HistoryRing::intern_locked(const char *text, size_t length, uint32_t checksum, uint32_t *id) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    std::string error;
    if (!lock_bounded(fd_, LOCK_EX, kLeaseLockAttempts, kLeaseLockPauseNs, path_, &error)) return false;
    bool found = false;
    HistoryFileHeader header{};
    if (read_header(fd_, &header, path_, &error) == HeaderCheck::kValid) {
        clear_format_cache_locked(header.init_stamp);
        std::vector<HistoryFormatEntry> table(header.format_count);
        size_t got = 0;
        const size_t bytes = table.size() * sizeof(HistoryFormatEntry);
        if (pread_all(fd_, table.data(), bytes, history_format_offset(0), &got) && got == bytes) {
            for (uint32_t i = 0; i < header.format_count && !found; ++i) {
                const HistoryFormatEntry &entry = table[i];
                if (entry.length == length && entry.checksum == checksum && format_entry_valid(entry) &&
                    std::memcmp(entry.text, text, length) == 0) {
                    *id = i;
                    found = true;
                }
            }
            if (!found && header.format_count < kHistoryFormatSlots) {
                HistoryFormatEntry entry{};
                entry.length = static_cast<uint32_t>(length);
                entry.checksum = checksum;
                std::memcpy(entry.text, text, length);
                const uint32_t next = header.format_count + 1;
                // The entry first, then the count that makes it part of the table.
                found = pwrite_all(fd_, &entry, sizeof(entry), history_format_offset(header.format_count)) &&
                        pwrite_all(fd_, &next, sizeof(next), offsetof(HistoryFileHeader, format_count));
                if (found) *id = header.format_count;
            }
        }
    }
    flock(fd_, LOCK_UN);
    return found;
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

// True while the path names the file behind fd_ (not removed, not replaced);
// `size` is then that file's size.
bool HistoryRing::still_named_by_path(uint64_t *size) const {
    struct stat mine, named;
    // A file that has become one not to trust (a second link, a wider mode)
    // is opened anew too, which refuses it. Its owner is judged at open
    // only: a process that gives up root after its first record (snmpd -u)
    // goes on with the file it made.
    if (fstat(fd_, &mine) != 0 || mine.st_nlink == 0 || !distrust_of(mine, false).empty()) return false;
    if (lstat(path_.c_str(), &named) != 0 || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) return false;
    *size = static_cast<uint64_t>(mine.st_size);
    return true;
}

// Caller holds mutex_. Takes the next lease of sequence numbers from the
// header, first making sure the path still names a whole ring.
bool HistoryRing::renew_lease(int64_t now_ns) {
    std::string error;
    if (!lock_bounded(fd_, LOCK_EX, kLeaseLockAttempts, kLeaseLockPauseNs, path_, &error)) return false;
    uint64_t size = 0;
    const bool named = still_named_by_path(&size);
    if (!named && !reopen_locked(true)) return false;
    // The common case: the file just looked at holds a whole, valid ring.
    HistoryFileHeader header;
    size_t got = 0;
    const bool whole = named && pread_all(fd_, &header, sizeof(header), 0, &got) && got == sizeof(header) &&
                       check_header(header, size) == HeaderCheck::kValid;
    if (!whole && !ensure_ring(fd_, slot_count_, std::max<uint64_t>(lease_end_, 1), &header, path_, &error)) {
        flock(fd_, LOCK_UN);
        return false;  // this record is lost; the next renewal tries again
    }
    // A header counter below what this writer has already used was set back
    // (the file was re-initialised or damaged): numbering goes on from ours.
    const uint64_t first = std::max(header.next_sequence, lease_end_);
    const uint64_t end = first + lease_records(header.slot_count);
    const bool taken = (end & kSlotBusy) == 0 &&
                       pwrite_all(fd_, &end, sizeof(end), offsetof(HistoryFileHeader, next_sequence));
    flock(fd_, LOCK_UN);
    if (!taken) return false;
    slot_count_ = header.slot_count;
    clear_format_cache_locked(header.init_stamp);
    lease_next_ = first;
    lease_end_ = end;
    lease_deadline_ns_ = now_ns + kLeaseLifetimeNs;
    lease_earliest_ns_ = now_ns - kLeaseLifetimeNs;
    return true;
}

HistoryReading HistoryRing::read() const {
    std::lock_guard<SpinLock> lock(mutex_);
    HistoryReading reading;
    if (fd_ < 0) return reading;
    const size_t length = static_cast<size_t>(uint64_t{slot_count_} * sizeof(HistorySlot));
    std::vector<uint8_t> copy(length);
    size_t got = 0;
    if (!pread_all(fd_, copy.data(), length, slot_offset(0), &got)) got = 0;
    reading.cut = got < length;
    HistorySlot slot;
    std::vector<uint16_t> kinds;
    for (uint32_t index = 0; index < slot_count_ && (index + 1) * sizeof(HistorySlot) <= got; ++index) {
        std::memcpy(&slot, copy.data() + index * sizeof(HistorySlot), sizeof(slot));
        SlotState state = check_slot(slot, index, slot_count_);
        if (state == SlotState::kDamaged) {
            // Perhaps torn by a writer storing into it meanwhile: look once more.
            size_t again = 0;
            if (pread_all(fd_, &slot, sizeof(slot), slot_offset(index), &again) && again == sizeof(slot))
                state = check_slot(slot, index, slot_count_);
        }
        if (state == SlotState::kDamaged) ++reading.damaged;
        if (state != SlotState::kIntact) continue;
        HistoryRecord record;
        record.sequence = slot.sequence;
        record.time_sec = slot.time_sec;
        record.time_nsec = slot.time_nsec;
        record.pid = slot.pid;
        record.event_class = slot.event_class;
        record.full_length = slot.full_length;
        record.payload.assign(slot.payload, slot.payload + slot.length);
        kinds.push_back(slot.kind);
        reading.records.push_back(std::move(record));
    }
    // The format table is read after the slots: every format a record read
    // above names was written before that record.
    const std::vector<HistoryFormatEntry> formats = read_formats_locked(&reading);
    std::vector<HistoryRecord> kept;
    kept.reserve(reading.records.size());
    for (size_t i = 0; i < reading.records.size(); ++i) {
        HistoryRecord &record = reading.records[i];
        if (kinds[i] == kRecordDeferred && !expand_deferred(formats, &record)) {
            ++reading.damaged;
            continue;
        }
        kept.push_back(std::move(record));
    }
    reading.records = std::move(kept);
    std::sort(reading.records.begin(), reading.records.end(),
              [](const HistoryRecord &a, const HistoryRecord &b) { return a.sequence < b.sequence; });
    return reading;
}

// Caller holds mutex_. The format table as the header counts it; an entry
// that fails its checks is counted in `reading` and left with length 0.
std::vector<HistoryFormatEntry> HistoryRing::read_formats_locked(HistoryReading *reading) const {
    HistoryFileHeader header{};
    size_t got = 0;
    if (!pread_all(fd_, &header, sizeof(header), 0, &got) || got != sizeof(header) ||
        header.format_count > kHistoryFormatSlots) {
        reading->formats_unreadable = true;
        return {};
    }
    std::vector<HistoryFormatEntry> table(header.format_count);
    const size_t bytes = table.size() * sizeof(HistoryFormatEntry);
    if (!pread_all(fd_, table.data(), bytes, history_format_offset(0), &got) || got != bytes) {
        reading->formats_unreadable = true;
        return {};
    }
    for (HistoryFormatEntry &entry : table) {
        if (format_entry_valid(entry)) continue;
        ++reading->damaged_formats;
        entry.length = 0;
    }
    return table;
}

// Turns a deferred record into the payload a line formatted at record time
// has (level word, text, NUL); false when its format or arguments are bad.
bool HistoryRing::expand_deferred(const std::vector<HistoryFormatEntry> &formats, HistoryRecord *record) {
    HistoryDeferredHead head{};
    if (record->payload.size() < sizeof(head)) return false;
    std::memcpy(&head, record->payload.data(), sizeof(head));
    if (head.format_id >= formats.size()) return false;
    const HistoryFormatEntry &entry = formats[head.format_id];
    if (entry.length == 0 || entry.checksum != head.format_checksum) return false;
    std::string text;
    if (!render_deferred(entry.text, entry.length, record->payload.data() + sizeof(head),
                         record->payload.size() - sizeof(head), &text))
        return false;
    std::vector<uint8_t> payload(sizeof(head.level) + text.size() + 1);
    std::memcpy(payload.data(), &head.level, sizeof(head.level));
    std::memcpy(payload.data() + sizeof(head.level), text.data(), text.size());
    payload.back() = '\0';
    record->payload = std::move(payload);
    record->full_length = static_cast<uint32_t>(record->payload.size());
    return true;
}

}  // namespace platform::trace
