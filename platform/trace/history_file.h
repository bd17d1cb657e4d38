// Inside the ring: the history file as the ring's parts reach it. Opening a
// writer validates or initialises the file under a short flock and judges
// whether the file may be trusted; the helpers read and write it whole, with
// pread and pwrite. The slot checksum is here because the writer's store and
// the reader's check compute the same one. Not for the ring's users.
#ifndef PLATFORM_TRACE_HISTORY_FILE_H
#define PLATFORM_TRACE_HISTORY_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "history_file_format.h"

namespace platform::trace::history_file {

// Opening waits at most about 1 s for another process that initialises the file.
constexpr int kOpenLockAttempts = 1000;
constexpr long kOpenLockPauseNs = 1000 * 1000;
// A lease renewal waits at most about 10 ms; the record is dropped after that.
constexpr int kLeaseLockAttempts = 100;
constexpr long kLeaseLockPauseNs = 100 * 1000;

std::string describe(const std::string &path, const std::string &what);
std::string describe_errno(const std::string &path, const char *action, int error);
std::string open_problem(const std::string &path, int error);

// Why this process is not to trust the history file that `st` (an fstat of
// the opened descriptor) describes; empty when it may (history_file.cpp).
std::string distrust_of(const struct stat &st, bool writer);

bool lock_bounded(int fd, int operation, int attempts, long pause, const std::string &path, std::string *error);
bool pread_all(int fd, void *out, size_t length, uint64_t offset, size_t *got);
bool pwrite_all(int fd, const void *data, size_t length, uint64_t offset);

enum class HeaderCheck { kValid, kTooShort, kForeign, kOtherVersion, kBadGeometry, kTruncated };
HeaderCheck check_header(const HistoryFileHeader &header, uint64_t file_size);
std::string header_problem(HeaderCheck check, const HistoryFileHeader &header);
// The header of the file behind `fd` and how it checks against the file's size.
HeaderCheck read_header(int fd, HistoryFileHeader *header, const std::string &path, std::string *error);

// Under the exclusive lock: the file's header, after re-initialising the file
// with `slot_count` slots when it is not a whole, valid ring.
bool ensure_ring(int fd, uint32_t slot_count, uint64_t first_sequence, HistoryFileHeader *header,
                 const std::string &path, std::string *error);

// Opens (creating as needed) the ring at `path` for writing and returns its
// descriptor holding the exclusive lock, or -1 with the reason in `error`.
int open_writer_locked(const std::string &path, uint32_t slot_count, uint64_t first_sequence, uint32_t *slots,
                       std::string *error);

inline uint64_t slot_offset(uint32_t index) { return history_slot_offset(index); }

// Whether a format table entry is whole (history_format_table.cpp).
bool format_entry_valid(const HistoryFormatEntry &entry);

// Checksum over the committed sequence number, the slot's fields before the
// checksum, and the kept payload: the bytes the writer stores, no more.
// `slot.length` must already be bounded.
inline uint32_t slot_checksum(uint64_t sequence, const HistorySlot &slot) {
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

}  // namespace platform::trace::history_file

#endif
