/*
 * Makes the folder on the first scratch_dir() call, which also registers the exit handler that
 * deletes the tree; write_file() works on whatever path it is given.
 */
#include "scratch_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"

namespace fuzzscratch {
namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// FTW_DEPTH visits a folder's contents first, since remove() needs the folder empty; FTW_PHYS
// keeps the walk from following symbolic links out of the tree.
void remove_scratch() { ::nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

const std::string &scratch_dir() {
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/imgchk-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
        return pattern;
    }();
    // Registered after `dir` is built, so at exit it runs before `dir` is destroyed and can still
    // read the path.
    static const bool cleanup = std::atexit(remove_scratch) == 0;
    (void)cleanup;
    return dir;
}

void write_file(const std::string &path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    FUZZ_CHECK(fd >= 0, "cannot write a scratch file");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write continues from `done`; 0 aborts too, as retrying it could loop forever.
        FUZZ_CHECK(n > 0, "cannot write a scratch file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace fuzzscratch
