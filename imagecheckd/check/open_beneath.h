// Opening a file beneath a directory without ever leaving it.
//
// An image is named by a path inside one of the device's storage roots, and
// whoever can place files there can place symlinks too, at any time after the
// name was checked. open_beneath therefore resolves the path itself, one
// component at a time from a descriptor of the root, never letting the
// kernel follow a link (O_NOFOLLOW on every step):
//
// - a symlink is read and its target walked within the same root: a relative
//   target from the link's directory, an absolute one only when it names the
//   root or a place under it (as configured or as the root really is);
// - `..` steps back along the directories walked, never above the root;
// - a path that would leave the root is refused at that point, before
//   anything outside is looked up, so the refusal is the same whatever lies
//   there (a file, a directory, a device, nothing).
//
// The last component is opened as O_PATH and inspected first: anything but a
// regular file is refused without being opened, so neither a device's open
// nor a FIFO's has any effect. A regular file is then reopened for reading
// through /proc/self/fd (the same inode, so a swap in between cannot get
// something else opened), non-blocking.
//
// The root itself is opened as configured, its own symlinks followed: it is
// the administrator's setting. No global state; safe from any thread.
#ifndef IMAGECHECKD_CHECK_OPEN_BENEATH_H
#define IMAGECHECKD_CHECK_OPEN_BENEATH_H

#include <sys/types.h>

#include <string>

namespace imagecheckd {

enum class BeneathFault {
    None,          // `fd` is open for reading on a regular file
    LeavesRoot,    // the path, or a symlink on it, leads outside the root
    NotRegular,    // a directory, FIFO, device or socket: `mode` has its type
    RootUnusable,  // the root cannot be opened as a directory: `error` has errno
    Failed,        // a step inside the root failed (ENOENT, ENOTDIR, ELOOP, EACCES, ...): `error` has errno
    NoReopen,      // /proc/self/fd is not there to reopen the regular file with: `error` has errno
};

struct BeneathFile {
    int fd = -1;  // owned by the caller when fault is None
    BeneathFault fault = BeneathFault::None;
    int error = 0;
    mode_t mode = 0;
};

// At most this many symlinks are followed on one path (as the kernel does).
constexpr int kMaxLinksFollowed = 40;

// Opens `relative` (a path below `root`, `/`-separated) for reading.
// `root` is an absolute directory path.
BeneathFile open_beneath(const std::string &root, const std::string &relative);

}  // namespace imagecheckd

#endif
