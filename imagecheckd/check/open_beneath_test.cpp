#include "open_beneath.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace imagecheckd {
namespace {

namespace fs = std::filesystem;

// A storage root reached through a symlink, as a configured root may be:
//   T/root -> real-root         the root as configured
//   T/real-root/images/a.img    the one image, and the links below
//   T/outside/secret            a file beside the root
class OpenBeneathTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(path("real-root/images/sub"));
        fs::create_directories(path("outside"));
        root_ = path("root");
        real_ = fs::canonical(path("real-root")).string();
        const std::string images = real_ + "/images";
        fs::create_directory_symlink(real_, root_);
        write_file(images + "/a.img", "A-image");
        write_file(path("outside/secret"), "secret");
        const std::pair<const char *, std::string> links[] = {
            {"rel", "a.img"},
            {"abs", root_ + "/images/a.img"},
            {"abs_real", real_ + "/images/a.img"},
            {"up", "../images/a.img"},
            {"sub/back", "../a.img"},
            {"dirlink", "."},
            {"loop", "loop"},
            {"in_dangling", "missing.img"},
            {"out_rel", "../../outside/secret"},
            {"out_abs", path("outside/secret")},
            {"out_dir", "/etc"},
            {"out_dangling", path("outside/missing")},
            {"out_prefix", real_ + "-twin/a.img"},  // shares the root's text, not its directory
            {"climb", "sub/../../.."},
            {"slash", "/"},
            {"proc", "/proc/self/root/etc/passwd"},
        };
        for (const auto &[name, target] : links) fs::create_symlink(target, images + "/" + name);
        ASSERT_EQ(::mkfifo((images + "/fifo").c_str(), 0600), 0);
    }

    std::string root_, real_;
};

std::string read_all(int fd) {
    std::string bytes;
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

TEST_F(OpenBeneathTest, ResolvesWithinTheRootOnly) {
    struct Case {
        const char *relative;
        BeneathFault fault;
        int error;  // for Failed
    };
    const Case cases[] = {
        // Inside the root, links that stay inside included.
        {"images/a.img", BeneathFault::None, 0},
        {"images/rel", BeneathFault::None, 0},
        {"images/abs", BeneathFault::None, 0},
        {"images/abs_real", BeneathFault::None, 0},
        {"images/up", BeneathFault::None, 0},
        {"images/sub/back", BeneathFault::None, 0},
        {"images/dirlink/dirlink/a.img", BeneathFault::None, 0},
        {"images/sub/../a.img", BeneathFault::None, 0},
        {"images//./a.img", BeneathFault::None, 0},
        // Plain errors inside the root.
        {"images/missing.img", BeneathFault::Failed, ENOENT},
        {"images/in_dangling", BeneathFault::Failed, ENOENT},
        {"images/loop", BeneathFault::Failed, ELOOP},
        {"images/a.img/x", BeneathFault::Failed, ENOTDIR},
        {"images", BeneathFault::NotRegular, 0},
        {"", BeneathFault::NotRegular, 0},
        {"images/fifo", BeneathFault::NotRegular, 0},
        // Out of the root: by `..`, by a link of any kind, whatever is there.
        {"../outside/secret", BeneathFault::LeavesRoot, 0},
        {"images/../../outside/secret", BeneathFault::LeavesRoot, 0},
        {"images/../../real-root/images/a.img", BeneathFault::LeavesRoot, 0},
        {"images/out_rel", BeneathFault::LeavesRoot, 0},
        {"images/out_abs", BeneathFault::LeavesRoot, 0},
        {"images/out_dir/passwd", BeneathFault::LeavesRoot, 0},
        {"images/out_dangling", BeneathFault::LeavesRoot, 0},
        {"images/out_prefix", BeneathFault::LeavesRoot, 0},
        {"images/climb", BeneathFault::LeavesRoot, 0},
        {"images/slash", BeneathFault::LeavesRoot, 0},
        {"images/proc", BeneathFault::LeavesRoot, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relative);
        const BeneathFile file = open_beneath(root_, c.relative);
        EXPECT_EQ(file.fault, c.fault);
        if (c.fault == BeneathFault::Failed) {
            EXPECT_EQ(file.error, c.error) << std::strerror(file.error);
        }
        if (c.fault == BeneathFault::None) {
            ASSERT_GE(file.fd, 0);
            EXPECT_EQ(read_all(file.fd), "A-image");
            EXPECT_EQ(::fcntl(file.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
            ::close(file.fd);
        } else {
            EXPECT_EQ(file.fd, -1);
        }
    }
}

TEST_F(OpenBeneathTest, RefusalsSayWhatKindOfFile) {
    EXPECT_TRUE(S_ISDIR(open_beneath(root_, "images").mode));
    EXPECT_TRUE(S_ISFIFO(open_beneath(root_, "images/fifo").mode));
    const BeneathFile missing_root = open_beneath(path("no-root"), "a.img");
    EXPECT_EQ(missing_root.fault, BeneathFault::RootUnusable);
    EXPECT_EQ(missing_root.error, ENOENT);
    EXPECT_EQ(open_beneath(real_ + "/images/a.img", "x").fault, BeneathFault::RootUnusable);
}

// Opens and reads of the files directly in `folder`, as inotify reports them
// (an O_PATH lookup is neither).
class OpenWatch {
public:
    explicit OpenWatch(const std::string &folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OpenWatch() { ::close(fd_); }
    // The names of the files opened or read since the last call.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        alignas(struct inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            out.emplace_back(event->len > 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
        return out;
    }

private:
    int fd_;
};

// Opening a FIFO or a device has effects of its own (a FIFO's writer wakes),
// so neither may be opened just to find out what it is; and nothing outside
// the root is opened at all.
TEST_F(OpenBeneathTest, OpensNothingButTheImage) {
    fs::create_symlink("fifo", real_ + "/images/fifo_link");
    fs::create_symlink("../../outside", real_ + "/images/out_folder");
    OpenWatch images(real_ + "/images");
    OpenWatch outside(path("outside"));
    for (const char *relative : {"images/fifo", "images/fifo_link"}) {
        EXPECT_EQ(open_beneath(root_, relative).fault, BeneathFault::NotRegular) << relative;
    }
    for (const char *relative : {"images/out_rel", "images/out_abs", "images/out_folder/secret", "../outside/secret"}) {
        EXPECT_EQ(open_beneath(root_, relative).fault, BeneathFault::LeavesRoot) << relative;
    }
    EXPECT_EQ(images.names(), std::vector<std::string>{});
    EXPECT_EQ(outside.names(), std::vector<std::string>{});
    const BeneathFile image = open_beneath(root_, "images/rel");
    ASSERT_EQ(image.fault, BeneathFault::None);
    ::close(image.fd);
    EXPECT_EQ(images.names(), std::vector<std::string>{"a.img"});  // the watch works
}

TEST_F(OpenBeneathTest, DeviceNodeInTheRootIsRefusedUnopened) {
    const std::string device = real_ + "/images/null";
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
    const BeneathFile file = open_beneath(root_, "images/null");
    EXPECT_EQ(file.fault, BeneathFault::NotRegular);
    EXPECT_TRUE(S_ISCHR(file.mode));
}

}  // namespace
}  // namespace imagecheckd
