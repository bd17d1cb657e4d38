// The ring's sequence lease: a writer takes a run of sequence numbers from
// the file's header under the file lock and hands them out without it
// (the common case, take_sequence, is inline beside append in
// history_ring.cpp).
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

}  // namespace platform::trace
