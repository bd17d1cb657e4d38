/*
 * Checks uri_to_path and split_at_root against tables of inputs with their expected results, then
 * the public uriutil_uri_to_path from settings file to path. The fixture builds real directories
 * and symlinks, because uri_to_path looks at the disk, and passes its own list of roots.
 * split_at_root compares text only, so its test needs no fixture. The public call keeps the roots
 * it read first for the life of the process, so it runs in a child process that names its settings
 * file before converting.
 */
#include "uriutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "uri_path.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Storage roots under a fresh temporary directory T:
//   T/flash       root of flash:, with images/, a.img and the links below
//   T/bootflash   root of bootflash:
//   T/usb         root of usb:, absent (the stick is not mounted)
//   T/outside     a directory beside the roots, with secret.img
class StorageRoots : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "uriutil-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. If it
        // fails, the assertion leaves SetUp with `top` still empty.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top = fs::canonical(pattern).string();
        fs::create_directories(top + "/flash/images");
        fs::create_directories(top + "/bootflash");
        fs::create_directories(top + "/outside");
        std::ofstream(top + "/flash/a.img") << "image";
        std::ofstream(top + "/outside/secret.img") << "secret";
        fs::create_directory_symlink(top + "/outside", top + "/flash/link_out");
        // A relative link is resolved from the folder that holds it: T/flash/images plus
        // ../../outside gives T/outside.
        fs::create_directory_symlink("../../outside", top + "/flash/images/relative_out");
        fs::create_symlink(top + "/outside/secret.img", top + "/flash/file_out");
        fs::create_symlink(top + "/outside/nothing.img", top + "/flash/dangling_out");
        // The target would lie inside the root but does not exist. realpath fails on it, so it is
        // refused like a link that leads out.
        fs::create_symlink(top + "/flash/nothing.img", top + "/flash/dangling_in");
        // Links to itself: lstat on the link succeeds, but realpath cannot resolve it.
        fs::create_symlink("loop", top + "/flash/loop");
        // A link that stays inside the root is accepted, and the result keeps the link's name
        // instead of its target.
        fs::create_directory_symlink(top + "/flash/images", top + "/flash/link_in");
        // bootflash has a trailing slash on purpose, to show that the result does not get a double
        // one. T/usb is never created, so that root cannot be resolved.
        roots = {{"flash", top + "/flash"}, {"bootflash", top + "/bootflash/"}, {"usb", top + "/usb"}};
    }
    void TearDown() override {
        std::error_code ignored;
        // An empty `top` means no folder was made. The error_code overload keeps a failed cleanup
        // from throwing.
        if (!top.empty()) fs::remove_all(top, ignored);
    }

    // Absolute and without a trailing slash, so tests can append "/flash" or, after a slash of
    // their own, use top.substr(1).
    std::string top;
    std::vector<UriRoot> roots;
};

TEST_F(StorageRoots, AcceptedAndRefusedUris) {
    struct Case {
        std::string uri;  // "{T}" stands for the temporary directory
        int result;
        const char *path;  // expected path below T when accepted
    };
    // One byte over the 255 that a single segment may have.
    const std::string long_segment(256, 's');
    const Case cases[] = {
        // The three forms of a storage URI, and the other roots.
        {"flash:images/a.img", kUriOk, "/flash/images/a.img"},
        {"flash:/images/a.img", kUriOk, "/flash/images/a.img"},
        {"flash:///images/a.img", kUriOk, "/flash/images/a.img"},
        {"FLASH:images/a.img", kUriOk, "/flash/images/a.img"},
        {"bootflash:x.img", kUriOk, "/bootflash/x.img"},
        {"flash:a.img", kUriOk, "/flash/a.img"},
        {"flash:new/deeper/b.img", kUriOk, "/flash/new/deeper/b.img"},
        {"flash:images/.hidden", kUriOk, "/flash/images/.hidden"},
        {"flash:images/a..b/...", kUriOk, "/flash/images/a..b/..."},
        {"flash:images/my%20image.img", kUriOk, "/flash/images/my image.img"},
        {"flash:%41%62c.img", kUriOk, "/flash/Abc.img"},
        {"flash:caf%C3%a9.img", kUriOk, "/flash/caf\xc3\xa9.img"},
        {"flash:name:with:colons", kUriOk, "/flash/name:with:colons"},
        {"flash:link_in/a.img", kUriOk, "/flash/link_in/a.img"},
        {"flash:a.img/x", kUriOk, "/flash/a.img/x"},  // nothing can be made there, but nothing leaves the root
        {"file:///{T}/flash/images/a.img", kUriOk, "/flash/images/a.img"},
        {"file:/{T}/bootflash/b.img", kUriOk, "/bootflash/b.img"},
        // Missing or unknown scheme.
        {"images/a.img", kUriBadScheme, nullptr},
        {"/images/a.img", kUriBadScheme, nullptr},
        {":images/a.img", kUriBadScheme, nullptr},
        {"http://host/a.img", kUriBadScheme, nullptr},
        {"ftp://host/a.img", kUriBadScheme, nullptr},
        {"tftp://host/a.img", kUriBadScheme, nullptr},
        {"usb2:a.img", kUriBadScheme, nullptr},
        {"1flash:a.img", kUriBadScheme, nullptr},
        {"fla sh:a.img", kUriBadScheme, nullptr},
        {"C:\\images\\a.img", kUriBadScheme, nullptr},
        // Host parts.
        {"file://localhost/{T}/flash/a.img", kUriHostPart, nullptr},
        {"file://host/{T}/flash/a.img", kUriHostPart, nullptr},
        {"flash://host/a.img", kUriHostPart, nullptr},
        {"flash://host", kUriHostPart, nullptr},
        // Empty path or segment.
        {"flash:", kUriEmptyPath, nullptr},
        {"flash:/", kUriEmptyPath, nullptr},
        {"flash://", kUriEmptyPath, nullptr},
        {"flash:///", kUriEmptyPath, nullptr},
        {"flash:////a.img", kUriEmptyPath, nullptr},
        {"flash:images//a.img", kUriEmptyPath, nullptr},
        {"flash:images/", kUriEmptyPath, nullptr},
        {"file:", kUriEmptyPath, nullptr},
        // Dot segments.
        {"flash:../a.img", kUriDotSegment, nullptr},
        {"flash:images/../../outside/secret.img", kUriDotSegment, nullptr},
        {"flash:./a.img", kUriDotSegment, nullptr},
        {"flash:images/.", kUriDotSegment, nullptr},
        {"flash:/..", kUriDotSegment, nullptr},
        {"file:///{T}/flash/../outside/secret.img", kUriDotSegment, nullptr},
        // Encoded dots, separators and NUL, in either case.
        {"flash:%2e%2e/a.img", kUriEncodedSeparator, nullptr},
        {"flash:%2E%2E/outside", kUriEncodedSeparator, nullptr},
        {"flash:images%2fa.img", kUriEncodedSeparator, nullptr},
        {"flash:images%2Fa.img", kUriEncodedSeparator, nullptr},
        {"flash:a%5cb", kUriEncodedSeparator, nullptr},
        {"flash:a%5Cb", kUriEncodedSeparator, nullptr},
        {"flash:a.img%00.txt", kUriEncodedSeparator, nullptr},
        {"flash:a%2eimg", kUriEncodedSeparator, nullptr},
        // Malformed escapes.
        {"flash:a%", kUriBadEscape, nullptr},
        {"flash:a%2", kUriBadEscape, nullptr},
        {"flash:a%zz", kUriBadEscape, nullptr},
        {"flash:a%g1.img", kUriBadEscape, nullptr},
        {"flash:a%-1.img", kUriBadEscape, nullptr},
        // Characters with no place in a file name, raw or encoded.
        {"flash:images\\a.img", kUriBadCharacter, nullptr},
        {"flash:a\x01.img", kUriBadCharacter, nullptr},
        {"flash:a\tb.img", kUriBadCharacter, nullptr},
        {"flash:a\x7f.img", kUriBadCharacter, nullptr},
        {"flash:a%0a.img", kUriBadCharacter, nullptr},
        {"flash:a%7F.img", kUriBadCharacter, nullptr},
        {"flash:a.img?x=1", kUriBadCharacter, nullptr},
        {"flash:a.img#part", kUriBadCharacter, nullptr},
        // Too long.
        {"flash:" + long_segment, kUriTooLong, nullptr},
        {"flash:" + std::string(kUriMaxLength, 'a'), kUriTooLong, nullptr},
        // A root that is not there.
        {"usb:a.img", kUriRootUnusable, nullptr},
        // file: paths that lie in no root.
        {"file:///etc/passwd", kUriOutsideRoots, nullptr},
        {"file:relative/a.img", kUriOutsideRoots, nullptr},
        {"file:///{T}/flash", kUriOutsideRoots, nullptr},
        {"file:///{T}/flash/", kUriEmptyPath, nullptr},
        {"file:///{T}/flashy/a.img", kUriOutsideRoots, nullptr},
        {"file:///{T}/outside/secret.img", kUriOutsideRoots, nullptr},
        // Symlinks that lead out, dangle or loop.
        {"flash:link_out/new.img", kUriLeavesRoot, nullptr},
        {"flash:link_out", kUriLeavesRoot, nullptr},
        {"flash:images/relative_out/secret.img", kUriLeavesRoot, nullptr},
        {"flash:file_out", kUriLeavesRoot, nullptr},
        {"flash:dangling_out", kUriLeavesRoot, nullptr},
        {"flash:dangling_in", kUriLeavesRoot, nullptr},
        {"flash:loop", kUriLeavesRoot, nullptr},
        {"flash:loop/x.img", kUriLeavesRoot, nullptr},
        {"file:///{T}/flash/link_out/secret.img", kUriLeavesRoot, nullptr},
        {"", kUriEmpty, nullptr},
    };
    for (const Case &c : cases) {
        std::string uri = c.uri;
        for (size_t at; (at = uri.find("{T}")) != std::string::npos;) uri.replace(at, 3, top.substr(1));
        SCOPED_TRACE(uri);
        char path[512];
        EXPECT_EQ(uri_to_path(uri.c_str(), path, sizeof path, 0, roots), c.result);
        // Refused rows have a null path, so it may be used only here.
        if (c.result == kUriOk) {
            EXPECT_EQ(std::string(path), top + c.path);
        }
    }
}

TEST_F(StorageRoots, ResultMustFitThePathBufferWithItsTerminator) {
    const size_t path_size = 255;  // what the image-name handler passes
    const std::string prefix = top + "/flash/";
    // Makes prefix plus name 254 bytes long, which with the NUL fills the 255 exactly. The
    // temporary folder's path must be short enough for this subtraction not to wrap.
    const std::string fits = std::string(path_size - 1 - prefix.size(), 'f');
    // The eight spare bytes hold 'x', so a write past path_size shows up at path[255].
    char path[path_size + 8];
    std::memset(path, 'x', sizeof path);
    ASSERT_EQ(uri_to_path(("flash:" + fits).c_str(), path, path_size, 0, roots), kUriOk);
    EXPECT_EQ(std::strlen(path), path_size - 1);
    EXPECT_EQ(std::string(path), prefix + fits);
    EXPECT_EQ(path[path_size], 'x') << "nothing written past path_size";
    // One more byte makes 255 plus the NUL, 256 in all, which is over path_size.
    EXPECT_EQ(uri_to_path(("flash:" + fits + "g").c_str(), path, path_size, 0, roots), kUriTooLong);
}

TEST_F(StorageRoots, BadArgumentsAndFlags) {
    // 64 bytes may be too few for the real path, which does not matter: these calls return before
    // any length is compared.
    char path[64];
    EXPECT_EQ(uri_to_path(nullptr, path, sizeof path, 0, roots), kUriBadArgument);
    EXPECT_EQ(uri_to_path("flash:a.img", nullptr, sizeof path, 0, roots), kUriBadArgument);
    EXPECT_EQ(uri_to_path("flash:a.img", path, 0, 0, roots), kUriBadArgument);
    EXPECT_EQ(uri_to_path("flash:a.img", path, sizeof path, 1, roots), kUriBadFlags);
    // The highest bit alone is refused too, as any nonzero flags value is.
    EXPECT_EQ(uri_to_path("flash:a.img", path, sizeof path, 0x80000000u, roots), kUriBadFlags);
}

TEST_F(StorageRoots, RootsThatCannotBeUsed) {
    struct Case {
        const char *root;
        int result;
    };
    // The first three roots are refused on their text alone, before the disk is looked at.
    // T/flash/a.img is an absolute path that exists, so only the directory check in check_links
    // can refuse it. The trailing slashes of the last row are stripped, which leaves a usable
    // root.
    const Case cases[] = {
        {"", kUriRootUnusable},
        {"relative/flash", kUriRootUnusable},
        {"/{T}/../{T}/flash", kUriRootUnusable},
        {"/{T}/flash/a.img", kUriRootUnusable},  // not a directory: nothing can be under it
        {"/{T}/flash///", kUriOk},
    };
    for (const Case &c : cases) {
        std::string root = c.root;
        for (size_t at; (at = root.find("{T}")) != std::string::npos;) root.replace(at, 3, top.substr(1));
        SCOPED_TRACE(root);
        char path[512];
        EXPECT_EQ(uri_to_path("flash:new.img", path, sizeof path, 0, {{"flash", root}}), c.result);
    }
}

// Which root a stored path lies in: text only, the longest root first, and
// the rest exactly as the conversion wrote it.
TEST(SplitAtRoot, LongestRootThatThePathLiesStrictlyUnder) {
    // One root lies inside another, so a path can match both, and the third is relative and
    // therefore skipped.
    const std::vector<UriRoot> roots = {
        {"flash", "/var/flash"}, {"bootflash", "/var/flash/boot/"}, {"usb", "relative/usb"}};
    struct Case {
        const char *path;
        int result;
        const char *root_dir, *relative;
    };
    // "/var/flash/boot/a.img" matches at offset 11 for the short root and 16 for the long one; the
    // larger offset wins and leaves "a.img". "bootx" does not match the long root, because the
    // byte after the root must be '/'. "/var/flash/" is refused since nothing follows the slash.
    const Case cases[] = {
        {"/var/flash/images/a.img", kUriOk, "/var/flash", "images/a.img"},
        {"/var/flash/boot/a.img", kUriOk, "/var/flash/boot", "a.img"},  // the longer root wins
        {"/var/flash/bootx/a.img", kUriOk, "/var/flash", "bootx/a.img"},
        {"/var/flash/../../etc/shadow", kUriOk, "/var/flash", "../../etc/shadow"},  // the opener refuses it
        {"/var/flash", kUriOutsideRoots, "", ""},
        {"/var/flash/", kUriOutsideRoots, "", ""},
        {"/var/flashy/a.img", kUriOutsideRoots, "", ""},
        {"/etc/shadow", kUriOutsideRoots, "", ""},
        {"relative/usb/a.img", kUriOutsideRoots, "", ""},  // an unusable root holds nothing
        {"", kUriOutsideRoots, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string root_dir, relative;
        EXPECT_EQ(split_at_root(c.path, roots, &root_dir, &relative), c.result);
        if (c.result != kUriOk) continue;
        EXPECT_EQ(root_dir, c.root_dir);
        EXPECT_EQ(relative, c.relative);
    }
    std::string root_dir, relative;
    // The root "/" is normalised to an empty string and matches at offset 1; split_at_root turns
    // it back into "/" for the caller.
    ASSERT_EQ(split_at_root("/a.img", {{"flash", "/"}}, &root_dir, &relative), kUriOk);
    EXPECT_EQ(root_dir, "/");
    EXPECT_EQ(relative, "a.img");
}

// The public call reads its roots from the platform settings, once per
// process, so it runs in a child process that sets them first.
void convert_in_a_fresh_process(const std::string &conf, const std::string &expected) {
    ::setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    char path[255];
    // images/a.img does not exist, only its folder does; the conversion accepts names that are
    // still to be created.
    const int result = uriutil_uri_to_path("flash:///images/a.img", path, sizeof path, 0);
    if (result != 0 || expected != path) {
        std::fprintf(stderr, "FAILED: result %d, path %s\n", result, result == 0 ? path : "-");
        // Exit status 1 means the accepted URI went wrong, 2 that the dot segment was not refused
        // as expected, and 0 that both calls were right.
        std::exit(1);
    }
    std::exit(uriutil_uri_to_path("flash:../a.img", path, sizeof path, 0) == kUriDotSegment ? 0 : 2);
}

TEST_F(StorageRoots, PublicCallTakesItsRootsFromSettings) {
    const std::string conf = top + "/platform.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(conf) << "uri.root.flash = " << top << "/flash\n";
    // The statement runs in a child process, so neither its environment change nor the roots it
    // caches reach the other tests.
    EXPECT_EXIT(convert_in_a_fresh_process(conf, top + "/flash/images/a.img"), testing::ExitedWithCode(0), "");
}

}  // namespace
