// The ring over a mapped file. Opening validates or initialises the file under
// a short flock; appending and reading are lock-free (see history_ring.h).
#include "history_ring.h"

#include "process_id.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {
namespace {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the shared sequence counters must be lock-free to work across processes");

// Opening waits at most this long for another process that initialises the file.
constexpr int kLockAttempts = 1000;
constexpr long kLockPauseNs = 1000 * 1000;

// A writer that finds its slot being filled by an older writer waits for it
// (yields, then short sleeps, about 50 ms in all) before taking the slot over;
// only a writer that died or stalled in the middle of a record costs that.
constexpr int kBusyYields = 200;
constexpr int kBusySleeps = 1000;
constexpr long kBusyPauseNs = 50 * 1000;

std::string describe(const std::string &path, const std::string &what) { return path + ": " + what; }

std::string describe_errno(const std::string &path, const char *action, int error) {
    return describe(path, std::string(action) + ": " + std::strerror(error));
}

std::string open_problem(const std::string &path, int error) {
    if (error == ELOOP) return describe(path, "is a symbolic link; refusing it");
    if (error == EISDIR) return describe(path, "is not a regular file; refusing it");
    return describe_errno(path, "cannot open", error);
}

void pause_ns(long ns) {
    timespec pause{0, ns};
    nanosleep(&pause, nullptr);
}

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

bool lock_bounded(int fd, int operation, const std::string &path, std::string *error) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = describe_errno(path, "cannot lock", errno);
            return false;
        }
        pause_ns(kLockPauseNs);
    }
    *error = describe(path, "locked by another process for too long");
    return false;
}

enum class HeaderCheck { kValid, kTooShort, kForeign, kOtherVersion, kBadGeometry, kTruncated };

HeaderCheck check_header(const HistoryFileHeader &header, uint64_t file_size) {
    if (file_size < sizeof(HistoryFileHeader)) return HeaderCheck::kTooShort;
    if (std::memcmp(header.magic, kHistoryMagic, sizeof(kHistoryMagic)) != 0) return HeaderCheck::kForeign;
    if (header.version != kHistoryVersion) return HeaderCheck::kOtherVersion;
    if (header.header_size != sizeof(HistoryFileHeader) || header.slot_size != sizeof(HistorySlot) ||
        header.slot_count < kHistoryMinSlots || header.slot_count > kHistoryMaxSlots || header.next_sequence == 0 ||
        (header.next_sequence & kSlotBusy) != 0)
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

// Gives the file its blocks, so that stores into the mapping cannot fault for
// want of space later (the default location is a tmpfs). Never shrinks.
bool reserve_space(int fd, uint64_t current_size, uint64_t needed, const std::string &path, std::string *error) {
    if (fallocate(fd, 0, 0, static_cast<off_t>(needed)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        *error = describe_errno(path, "cannot reserve space", errno);
        return false;
    }
    if (current_size < needed && ftruncate(fd, static_cast<off_t>(needed)) != 0) {
        *error = describe_errno(path, "cannot size", errno);
        return false;
    }
    return true;
}

// Lays a fresh ring over a mapping of history_file_size(slot_count) bytes.
// The magic goes in last, so nobody trusts a half-written header.
void initialise(void *base, uint32_t slot_count) {
    auto *header = static_cast<HistoryFileHeader *>(base);
    std::memset(header->magic, 0, sizeof(header->magic));
    std::atomic_thread_fence(std::memory_order_release);
    std::memset(static_cast<char *>(base) + sizeof(HistoryFileHeader), 0,
                history_file_size(slot_count) - sizeof(HistoryFileHeader));
    header->version = kHistoryVersion;
    header->header_size = sizeof(HistoryFileHeader);
    header->slot_size = sizeof(HistorySlot);
    header->slot_count = slot_count;
    header->next_sequence = 1;
    std::memset(header->reserved, 0, sizeof(header->reserved));
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(header->magic, kHistoryMagic, sizeof(kHistoryMagic));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);  // a mapping keeps the file open, so closing alone would not unlock
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

uint32_t fnv1a(uint32_t hash, const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

// Checksum over the committed sequence number, the slot's fields before the
// checksum, and the kept payload. `slot.length` must already be bounded.
uint32_t slot_checksum(uint64_t sequence, const HistorySlot &slot) {
    uint32_t hash = fnv1a(2166136261u, &sequence, sizeof(sequence));
    hash = fnv1a(hash, &slot.time_sec, offsetof(HistorySlot, checksum) - offsetof(HistorySlot, time_sec));
    return fnv1a(hash, slot.payload, slot.length);
}

enum class Claim { kClaimed, kSuperseded, kFailed };

// Takes the slot for `sequence` unless a newer record already holds it.
Claim claim_slot(std::atomic_ref<uint64_t> state, uint64_t sequence) {
    uint64_t current = state.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < kBusyYields + kBusySleeps + 64; ++attempt) {
        if ((current & ~kSlotBusy) >= sequence) return Claim::kSuperseded;
        if ((current & kSlotBusy) != 0 && attempt < kBusyYields + kBusySleeps) {
            if (attempt < kBusyYields)
                sched_yield();
            else
                pause_ns(kBusyPauseNs);
            current = state.load(std::memory_order_acquire);
            continue;
        }
        if (state.compare_exchange_weak(current, sequence | kSlotBusy, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return Claim::kClaimed;
    }
    return Claim::kFailed;
}

}  // namespace

std::unique_ptr<HistoryRing> HistoryRing::open_for_append(const std::string &path, uint32_t slot_count,
                                                          std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (path.empty() || path.size() >= PATH_MAX) {
        *error = "trace history path is empty or too long";
        return nullptr;
    }
    if (slot_count < kHistoryMinSlots || slot_count > kHistoryMaxSlots) {
        *error = describe(path, "slot count " + std::to_string(slot_count) + " is outside " +
                                    std::to_string(kHistoryMinSlots) + ".." + std::to_string(kHistoryMaxSlots));
        return nullptr;
    }
    if (!make_parent_directories(path, error)) return nullptr;
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        *error = open_problem(path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = describe(path, "is not a regular file; refusing it");
        return nullptr;
    }
    if (!lock_bounded(fd.get(), LOCK_EX, path, error)) return nullptr;
    if (fstat(fd.get(), &st) != 0) {  // the size may have changed while we waited
        *error = describe_errno(path, "cannot stat", errno);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    HistoryFileHeader header{};
    if (size >= sizeof(header) && pread(fd.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
        *error = describe_errno(path, "cannot read header", errno);
        return nullptr;
    }
    const bool valid = check_header(header, size) == HeaderCheck::kValid;
    const uint32_t slots = valid ? header.slot_count : slot_count;
    const uint64_t needed = history_file_size(slots);
    if (!reserve_space(fd.get(), size, needed, path, error)) return nullptr;
    void *base = mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        *error = describe_errno(path, "cannot map", errno);
        return nullptr;
    }
    if (!valid) initialise(base, slots);
    return std::unique_ptr<HistoryRing>(new HistoryRing(base, needed, slots, true));
}

std::unique_ptr<HistoryRing> HistoryRing::open_for_read(const std::string &path, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = open_problem(path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = describe(path, "is not a regular file; refusing it");
        return nullptr;
    }
    if (!lock_bounded(fd.get(), LOCK_SH, path, error)) return nullptr;
    if (fstat(fd.get(), &st) != 0) {
        *error = describe_errno(path, "cannot stat", errno);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    HistoryFileHeader header{};
    if (size >= sizeof(header) && pread(fd.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
        *error = describe_errno(path, "cannot read header", errno);
        return nullptr;
    }
    const HeaderCheck check = check_header(header, size);
    if (check != HeaderCheck::kValid) {
        *error = describe(path, header_problem(check, header));
        return nullptr;
    }
    const uint64_t needed = history_file_size(header.slot_count);
    void *base = mmap(nullptr, needed, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        *error = describe_errno(path, "cannot map", errno);
        return nullptr;
    }
    return std::unique_ptr<HistoryRing>(new HistoryRing(base, needed, header.slot_count, false));
}

HistoryRing::HistoryRing(void *base, size_t mapped_bytes, uint32_t slot_count, bool writable)
    : base_(base), mapped_bytes_(mapped_bytes), slot_count_(slot_count), writable_(writable) {}

HistoryRing::~HistoryRing() { munmap(base_, mapped_bytes_); }

HistoryFileHeader *HistoryRing::header() const { return static_cast<HistoryFileHeader *>(base_); }

HistorySlot *HistoryRing::slot(uint32_t index) const {
    return reinterpret_cast<HistorySlot *>(static_cast<char *>(base_) + sizeof(HistoryFileHeader)) + index;
}

bool HistoryRing::append(uint32_t event_class, const void *data, uint32_t length) {
    if (!writable_ || (data == nullptr && length != 0)) return false;
    const uint64_t sequence =
        std::atomic_ref<uint64_t>(header()->next_sequence).fetch_add(1, std::memory_order_relaxed);
    if (sequence == 0 || (sequence & kSlotBusy) != 0) return false;
    HistorySlot *target = slot(static_cast<uint32_t>((sequence - 1) % slot_count_));
    std::atomic_ref<uint64_t> state(target->sequence);
    const Claim claim = claim_slot(state, sequence);
    if (claim != Claim::kClaimed) return claim == Claim::kSuperseded;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t kept = std::min(length, kHistoryMaxPayload);
    target->time_sec = now.tv_sec;
    target->time_nsec = static_cast<uint32_t>(now.tv_nsec);
    target->pid = static_cast<uint32_t>(platform::current_pid());
    target->event_class = event_class;
    target->length = kept;
    target->full_length = length;
    if (kept != 0) std::memcpy(target->payload, data, kept);
    target->checksum = slot_checksum(sequence, *target);

    uint64_t expected = sequence | kSlotBusy;
    // Fails only when a writer took the slot over meanwhile; its record wins.
    state.compare_exchange_strong(expected, sequence, std::memory_order_release, std::memory_order_relaxed);
    return true;
}

std::vector<HistoryRecord> HistoryRing::records() const {
    std::vector<HistoryRecord> out;
    HistorySlot copy;
    for (uint32_t index = 0; index < slot_count_; ++index) {
        HistorySlot *shared = slot(index);
        std::atomic_ref<uint64_t> state(shared->sequence);
        const uint64_t before = state.load(std::memory_order_acquire);
        if (before == 0 || (before & kSlotBusy) != 0 || (before - 1) % slot_count_ != index) continue;
        std::memcpy(&copy, shared, offsetof(HistorySlot, payload));
        if (copy.length > kHistoryMaxPayload || copy.full_length < copy.length) continue;
        std::memcpy(copy.payload, shared->payload, copy.length);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (state.load(std::memory_order_relaxed) != before) continue;  // rewritten while we copied
        if (slot_checksum(before, copy) != copy.checksum) continue;     // torn or damaged
        HistoryRecord record;
        record.sequence = before;
        record.time_sec = copy.time_sec;
        record.time_nsec = copy.time_nsec;
        record.pid = copy.pid;
        record.event_class = copy.event_class;
        record.full_length = copy.full_length;
        record.payload.assign(copy.payload, copy.payload + copy.length);
        out.push_back(std::move(record));
    }
    std::sort(out.begin(), out.end(),
              [](const HistoryRecord &a, const HistoryRecord &b) { return a.sequence < b.sequence; });
    return out;
}

}  // namespace platform::trace
