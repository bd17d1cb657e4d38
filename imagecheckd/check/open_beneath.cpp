// The walk keeps the directories it went through as descriptors (the root's
// and one per level below it) and the components still to resolve in a
// queue; a symlink's target is put in front of that queue. Every lookup is
// one openat(O_PATH | O_NOFOLLOW) relative to a descriptor held, so no
// rename or link made during the walk can make the kernel resolve anything
// the walk did not look at.
#include "open_beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

namespace imagecheckd {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

BeneathFile refused(BeneathFault fault, int error = 0, mode_t mode = 0) {
    BeneathFile file;
    file.fault = fault;
    file.error = error;
    file.mode = mode;
    return file;
}

// Puts the components of `path` in front of `pending`, in order; empty and
// "." components name the directory they are in and are dropped.
void push_front_components(std::string_view path, std::deque<std::string> *pending) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    pending->insert(pending->begin(), parts.begin(), parts.end());
}

// The part of the absolute `target` below the directory `dir` (empty when it
// names `dir` itself); false when it names neither.
bool below(std::string_view target, std::string_view dir, std::string_view *rest) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return false;
    if (dir == "/") {
        *rest = target.substr(1);
        return true;
    }
    if (target.substr(0, dir.size()) != dir) return false;
    if (target.size() == dir.size()) {
        *rest = {};
        return true;
    }
    if (target[dir.size()] != '/') return false;
    *rest = target.substr(dir.size() + 1);
    return true;
}

// The target of the symlink open (O_PATH) as `link`, or 0 and errno.
int read_link(int link, std::string *target) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(link, "", buffer, sizeof buffer);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= sizeof buffer) return ENAMETOOLONG;
    if (n == 0) return ENOENT;
    target->assign(buffer, static_cast<size_t>(n));
    return 0;
}

// The file looked up as `found` (O_PATH) with type `mode`, opened for
// reading when it is a regular file.
BeneathFile open_for_reading(int found, mode_t mode) {
    if (!S_ISREG(mode)) return refused(BeneathFault::NotRegular, 0, mode & S_IFMT);
    char magic_link[64];
    std::snprintf(magic_link, sizeof magic_link, "/proc/self/fd/%d", found);
    const int fd = ::open(magic_link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The descriptor exists, so "no such file" can only mean no /proc.
    if (fd < 0) return refused(errno == ENOENT ? BeneathFault::NoReopen : BeneathFault::Failed, errno);
    BeneathFile file;
    file.fd = fd;
    return file;
}

}  // namespace

BeneathFile open_beneath(const std::string &root, const std::string &relative) {
    const Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return refused(BeneathFault::RootUnusable, errno);
    std::string real_root;  // resolved when the first absolute link is met
    bool real_root_known = false;
    std::vector<Fd> walked;  // the directories below the root, deepest last
    std::deque<std::string> pending;
    push_front_components(relative, &pending);
    int links = 0;
    // Bounded: each pass consumes a component, and links (each adding at
    // most PATH_MAX bytes of components) are counted.
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (walked.empty()) return refused(BeneathFault::LeavesRoot);
            walked.pop_back();
            continue;
        }
        const int dir = walked.empty() ? root_fd.get() : walked.back().get();
        Fd step(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (step.get() < 0) return refused(BeneathFault::Failed, errno);
        struct stat st {};
        if (::fstat(step.get(), &st) != 0) return refused(BeneathFault::Failed, errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinksFollowed) return refused(BeneathFault::Failed, ELOOP);
            std::string target;
            if (const int err = read_link(step.get(), &target); err != 0) return refused(BeneathFault::Failed, err);
            if (target[0] != '/') {
                push_front_components(target, &pending);
                continue;
            }
            if (!real_root_known) {
                char *real = ::realpath(root.c_str(), nullptr);
                if (real != nullptr) real_root = real;
                std::free(real);
                real_root_known = true;
            }
            std::string_view rest;
            if (!below(target, root, &rest) && !below(target, real_root, &rest)) {
                return refused(BeneathFault::LeavesRoot);
            }
            walked.clear();
            push_front_components(rest, &pending);
            continue;
        }
        if (!pending.empty()) {
            if (!S_ISDIR(st.st_mode)) return refused(BeneathFault::Failed, ENOTDIR);
            walked.push_back(std::move(step));
            continue;
        }
        return open_for_reading(step.get(), st.st_mode);
    }
    // The walk ended on a directory: the root itself, or after a "..".
    return refused(BeneathFault::NotRegular, 0, S_IFDIR);
}

}  // namespace imagecheckd
