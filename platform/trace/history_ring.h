// HistoryRing: the event history, a bounded ring of records kept in a
// fixed-size file (layout in history_file_format.h) that outlives requests
// and processes.
//
// The file is never mapped. A writer stores each record with one pwrite(2)
// and readers copy the file with pread(2), so a file that is cut, replaced or
// removed under a process costs it at most a failed system call, never a
// signal: the process goes on recording (into the file the path names again)
// or stops with one line on standard error.
//
// Several writers, threads and processes, may share a file. Sequence numbers
// are handed out from the file's header under a short flock, a lease of up to
// kLeaseRecords numbers at a time that a writer uses for at most
// kLeaseLifetimeNs; record n goes to slot (n - 1) % slot_count, so writers
// store into different slots and the ring keeps the newest records. Numbers a
// lease leaves unused are skipped, and records of processes that write at
// the same moment may be grouped by process within one lease. Each lease
// renewal also checks that the path still names the writer's file (else the
// writer opens the path anew) and that the file is whole (else the writer
// re-initialises it). Readers skip slots that are empty, being written, torn
// or damaged.
//
// The file is opened with O_NOFOLLOW and must be a regular file; a writer
// uses it only when it has one link, is owned by the writer's user and is
// not writable by group or others (else it records nothing, with one line),
// and a reader says when it would not trust it. A writer
// creates it (mode 0600, missing parent directories 0700) or re-initialises
// it when the header is not a valid one; a valid file keeps its own slot
// count, whatever the writer asked for. Opening takes a short flock (bounded
// wait) so that two processes never initialise the same file at once.
//
// A HistoryRing object may be used from several threads at once.
#ifndef PLATFORM_TRACE_HISTORY_RING_H
#define PLATFORM_TRACE_HISTORY_RING_H

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deferred_format.h"
#include "history_file_format.h"
#include "spin_lock.h"

namespace platform::trace {

// A writer takes at most this many sequence numbers at once (fewer for small
// rings, see lease_records) and uses them for at most this long.
constexpr uint32_t kLeaseRecords = 16;
constexpr int64_t kLeaseLifetimeNs = 10 * 1000 * 1000;

// Numbers per lease for a ring of `slot_count` slots: 1 below 512 slots, so
// small rings number their records exactly in the order they are stored.
constexpr uint32_t lease_records(uint32_t slot_count) {
    const uint32_t share = slot_count / 256;
    return share < 1 ? 1 : share > kLeaseRecords ? kLeaseRecords : share;
}

struct HistoryRecord {
    uint64_t sequence = 0;
    int64_t time_sec = 0;
    uint32_t time_nsec = 0;
    uint32_t pid = 0;
    uint32_t event_class = 0;
    uint32_t full_length = 0;  // larger than payload.size() when the record was cut
    std::vector<uint8_t> payload;
};

// What one read of the file found.
struct HistoryReading {
    std::vector<HistoryRecord> records;  // every intact record, oldest first
    uint32_t damaged = 0;                // slots holding a record that fails its checks, or whose format is bad
    uint32_t damaged_formats = 0;        // entries of the format table that fail their checks
    bool formats_unreadable = false;     // the format table could not be read (the file was cut)
    bool cut = false;                    // the file is shorter than its slots now
};

class HistoryRing {
public:
    // Opens `path` for appending, creating or re-initialising it with
    // `slot_count` slots (kHistoryMinSlots..kHistoryMaxSlots) as needed.
    // Null, with the reason in `error`, when the file cannot be used.
    static std::unique_ptr<HistoryRing> open_for_append(const std::string &path, uint32_t slot_count,
                                                        std::string *error);

    // Opens an existing history read-only; never changes the file. Null, with
    // the reason in `error`, when it is missing, unreadable or not a history.
    static std::unique_ptr<HistoryRing> open_for_read(const std::string &path, std::string *error);

    ~HistoryRing();
    HistoryRing(const HistoryRing &) = delete;
    HistoryRing &operator=(const HistoryRing &) = delete;

    // Appends the first `length` bytes of `data` (cut to kHistoryMaxPayload)
    // with the current time and process id. `data` may be null only when
    // `length` is 0. False when the ring is read-only or stopped, or the
    // record could not be stored.
    bool append(uint32_t event_class, const void *data, uint32_t length);

    // Appends the line of `format` and `args` for `level` (a module record:
    // level word and text, see deferred_format.h for the text) without
    // formatting it: the format is interned in the file on its first use and
    // the record keeps the raw arguments. A format that cannot be deferred,
    // or that finds the format table full, is formatted now. False as append.
    bool append_formatted(uint32_t event_class, uint32_t level, const char *format, va_list args);

    // Reads the file as it is now.
    HistoryReading read() const;
    // read().records.
    std::vector<HistoryRecord> records() const { return read().records; }

    uint32_t slot_count() const;

    // A reader's file is opened whatever its links and mode; this says why
    // it is not to be trusted ("has 2 links", "is writable by group or
    // others (mode 0666)"), empty when it may be. A writer refuses such a
    // file, and one owned by another user, when it opens the path.
    const std::string &distrust() const { return distrust_; }

    // False once a writer has given up on its path; that was said once on
    // standard error ("trace history: <path>: <reason>; recording nothing").
    bool usable() const { return !stopped_.load(std::memory_order_relaxed); }

private:
    HistoryRing(std::string path, int fd, uint32_t slot_count, uint32_t asked_slots, bool writable);

    // A format as this writer knows it: its plan, and its entry in the file.
    struct CachedFormat {
        const char *key = nullptr;  // the caller's pointer; null: entry unused
        bool deferred = false;      // false: formatted at once
        uint16_t length = 0;
        uint32_t id = 0;
        uint32_t checksum = 0;
        FormatPlan plan;
        char text[kHistoryFormatMaxLength + 1];
    };
    static constexpr size_t kFormatCacheSize = kHistoryFormatSlots;

    bool take_sequence(int64_t now_ns, pid_t pid, uint64_t *sequence);
    bool take_sequence_renewing(int64_t now_ns, pid_t pid, uint64_t *sequence);
    bool store_locked(HistorySlot *slot);
    static size_t format_cache_start(const char *format);
    const CachedFormat *known_format_locked(const char *format) const;
    const CachedFormat *cached_format_locked(const char *format);
    bool intern_locked(const char *text, size_t length, uint32_t checksum, uint32_t *id);
    void clear_format_cache_locked(uint64_t stamp);
    std::vector<HistoryFormatEntry> read_formats_locked(HistoryReading *reading) const;
    static bool expand_deferred(const std::vector<HistoryFormatEntry> &formats, HistoryRecord *record);
    bool renew_lease(int64_t now_ns);
    bool reopen_locked(bool release_old);
    bool still_named_by_path(uint64_t *size) const;

    const std::string path_;
    const uint32_t asked_slots_;
    const bool writable_;
    std::string distrust_;  // readers: set once at open
    std::atomic<bool> stopped_{false};

    mutable SpinLock mutex_;  // guards everything below
    int fd_;
    uint32_t slot_count_;
    pid_t owner_pid_ = 0;  // the process whose open file description fd_ is
    uint64_t lease_next_ = 0;
    uint64_t lease_end_ = 0;
    int64_t lease_deadline_ns_ = 0;  // CLOCK_REALTIME
    int64_t lease_earliest_ns_ = 0;  // a clock set back before this ends the lease too
    std::unique_ptr<CachedFormat[]> format_cache_;  // writers only
    uint64_t cache_stamp_ = 0;  // init_stamp of the file the cached ids belong to
};

}  // namespace platform::trace

#endif
