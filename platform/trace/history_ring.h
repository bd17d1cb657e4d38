// HistoryRing: the event history, a bounded ring of records kept in a
// fixed-size file (layout in history_file_format.h) that outlives requests
// and processes.
//
// Appends are safe across threads and processes without locks: a writer takes
// the next sequence number from the shared header with one atomic add, claims
// slot (sequence - 1) % slot_count and commits by writing the sequence number
// into the slot last. When writers lap each other on a slot, the record with
// the higher sequence number wins, so the ring always ends up with the newest
// records. Readers copy each slot and skip the ones that are empty, being
// written, torn or fail their checksum.
//
// The file is opened with O_NOFOLLOW and must be a regular file. A writer
// creates it (mode 0600, missing parent directories 0700) or re-initialises
// it when the header is not a valid one; a valid file keeps its own slot
// count, whatever the writer asked for. The file is never shrunk, so a
// mapping held by another process stays valid. Opening takes a short flock
// (bounded wait) so that two processes never initialise the same file at
// once; appends take no lock.
//
// A HistoryRing object may be used from several threads at once.
#ifndef PLATFORM_TRACE_HISTORY_RING_H
#define PLATFORM_TRACE_HISTORY_RING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history_file_format.h"

namespace platform::trace {

struct HistoryRecord {
    uint64_t sequence = 0;
    int64_t time_sec = 0;
    uint32_t time_nsec = 0;
    uint32_t pid = 0;
    uint32_t event_class = 0;
    uint32_t full_length = 0;  // larger than payload.size() when the record was cut
    std::vector<uint8_t> payload;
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
    // `length` is 0. False when the ring is read-only or the record could not
    // be stored; true also when a newer record took the slot meanwhile.
    bool append(uint32_t event_class, const void *data, uint32_t length);

    // Every intact record, oldest first.
    std::vector<HistoryRecord> records() const;

    uint32_t slot_count() const { return slot_count_; }

private:
    HistoryRing(void *base, size_t mapped_bytes, uint32_t slot_count, bool writable);

    HistoryFileHeader *header() const;
    HistorySlot *slot(uint32_t index) const;

    void *base_;
    size_t mapped_bytes_;
    uint32_t slot_count_;
    bool writable_;
};


}  // namespace platform::trace

#endif
