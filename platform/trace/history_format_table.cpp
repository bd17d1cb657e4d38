// The ring's format table: a deferred record's format is interned once in
// the file's table, and the writer caches the entries it has used (the
// cache's fast lookup is beside append_formatted in history_ring.cpp).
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {

using namespace history_file;

bool history_file::format_entry_valid(const HistoryFormatEntry &entry) {
    return entry.length >= 1 && entry.length <= kHistoryFormatMaxLength &&
           std::memchr(entry.text, '\0', entry.length) == nullptr &&
           history_hash(entry.text, entry.length, 0) == entry.checksum;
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

}  // namespace platform::trace
