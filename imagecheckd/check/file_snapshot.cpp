/*
 * Reads a bounded prefix of a regular file into a FileSnapshot. The two entry points differ in how
 * they open the file, by plain path or beneath a root, and then share read_open_file, which checks
 * type and size on the open descriptor before it reads. An Fd owns the descriptor and closes it on
 * each way out. Failures return false with a message in `error`; `out` may by then be partly
 * filled, so callers should use it only after true.
 */
#include "file_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "open_beneath.h"

namespace imagecheckd {
namespace {

std::string errno_text(int err) {
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
    return strerror_r(err, buffer, sizeof buffer);
}

// Null stands for a type without a name here; not_regular then falls back to a message that names
// none.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

// Not copyable, since two owners would close the same number twice, and the second close could hit
// a descriptor opened in between.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string not_regular(const std::string &path, mode_t mode) {
    const char *kind = kind_of(mode);
    return kind != nullptr ? path + " is " + kind + ", not a regular file" : path + " is not a regular file";
}

// The snapshot of the file open as `fd`; `path` names it in messages.
bool read_open_file(int fd, const std::string &path, uint64_t max_read, uint64_t max_file_size, FileSnapshot *out,
                    std::string *error) {
    // Type and size are taken from the descriptor and not the path, so they belong to the very
    // file that is read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = "cannot stat " + path + ": " + errno_text(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = not_regular(path, st.st_mode);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_file_size) {
        *error = path + " is " + std::to_string(size) + " bytes, more than the limit of " +
                 std::to_string(max_file_size) + " bytes";
        return false;
    }
    // A 5000-byte file with max_read 1000 gives file_size 5000 and 1000 bytes; an empty file gives
    // 0 and no bytes, and still succeeds.
    const uint64_t want = size < max_read ? size : max_read;
    out->file_size = size;
    out->bytes.assign(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    // Bounded: each pass reads at least one byte or ends the loop.
    while (got < want) {
        const ssize_t n = ::read(fd, out->bytes.data() + got, want - got);
        // A signal interrupted the read before any data arrived; `got` is unchanged, so the same
        // range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + errno_text(errno);
            return false;
        }
        if (n == 0) break;  // the file shrank after fstat: keep what is there
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero filling that no read replaced. file_size keeps the fstat value, so after a
    // shrink `bytes` is shorter than it promises.
    out->bytes.resize(got);
    return true;
}

}  // namespace

bool read_file_snapshot(const std::string &path, uint64_t max_read, uint64_t max_file_size, FileSnapshot *out,
                        std::string *error) {
    if (path.empty()) {
        *error = "no file named (empty path)";
        return false;
    }
    // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = "cannot open " + path + ": " + errno_text(errno);
        return false;
    }
    return read_open_file(fd.get(), path, max_read, max_file_size, out, error);
}

bool read_file_snapshot_beneath(const std::string &root, const std::string &relative, const std::string &path,
                                uint64_t max_read, uint64_t max_file_size, FileSnapshot *out, std::string *error) {
    const BeneathFile file = open_beneath(root, relative);
    // Takes ownership before the switch, so the descriptor is closed whichever case returns.
    const Fd fd(file.fd);
    switch (file.fault) {
    case BeneathFault::None: return read_open_file(fd.get(), path, max_read, max_file_size, out, error);
    case BeneathFault::LeavesRoot: *error = path + " is refused: it leads outside its storage root " + root; break;
    case BeneathFault::NotRegular: *error = not_regular(path, file.mode); break;
    case BeneathFault::RootUnusable:
        *error = "cannot open the storage root " + root + ": " + errno_text(file.error);
        break;
    case BeneathFault::Failed: *error = "cannot open " + path + ": " + errno_text(file.error); break;
    case BeneathFault::NoReopen:
        *error = "cannot open " + path + ": /proc/self/fd, through which it is opened, is missing (" +
                 errno_text(file.error) + ")";
        break;
    }
    return false;
}

}  // namespace imagecheckd
