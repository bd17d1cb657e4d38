// The history file: opened and judged for trust, locked, validated, and
// initialised when it is not a whole ring (see history_file.h).
#include "history_file.h"

#include "process_id.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform::trace::history_file {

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

}  // namespace platform::trace::history_file
