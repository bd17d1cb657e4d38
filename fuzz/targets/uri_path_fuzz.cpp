// Fuzz target: the URI conversion (platform::uri_to_path) with explicit
// storage roots in a scratch folder that holds the awkward cases: a file, a
// folder, symlinks inside and out of the root, a dangling link, a loop, a
// root nested in another, a root with trailing slashes, a root that is not
// mounted, a relative root, and a root named "file" that must never be used.
//
// Input: u8 buffer size choice (0: 0; 1: 1; 2: 16; 3, 7: 255; 4: 256;
// 5: 4097; 6: a u16), u8 flags (0xff: 1, otherwise 0), then the URI (up to
// the first NUL of the rest). Each "@ROOT@" in the URI becomes the scratch
// folder's path, so that file: URIs of seeds can name the roots.
//
// Properties: the result is one of the listed codes; a failure leaves an
// empty string; a success is the root of the URI's scheme (for file: some
// root), '/', and a path without empty or dot segments, terminated inside
// the buffer, and the deepest part of it that exists resolves inside the
// root: no symlink leads out.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "scratch_dir.h"
#include "uri_path.h"

using platform::UriRoot;

namespace {

constexpr const char *kRootMark = "@ROOT@";

struct Roots {
    std::vector<UriRoot> roots;
    std::string file_root;  // the root named "file": never a target
};

void make_dir(const std::string &path) { FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0, "cannot make a folder"); }
void make_link(const std::string &target, const std::string &path) {
    FUZZ_CHECK(::symlink(target.c_str(), path.c_str()) == 0, "cannot make a symlink");
}

const Roots &roots() {
    static const Roots r = [] {
        const std::string &base = fuzzscratch::scratch_dir();
        const std::string flash = base + "/flash";
        make_dir(flash);
        make_dir(flash + "/images");
        make_dir(flash + "/images/sub");
        fuzzscratch::write_file(flash + "/images/a.img", "image");
        make_dir(flash + "/nested");
        make_dir(base + "/outside");
        make_dir(base + "/boot");
        make_dir(base + "/fileroot");
        make_link("images", flash + "/link-in");
        make_link(flash + "/images", flash + "/link-abs-in");
        make_link("../outside", flash + "/link-out");
        make_link(flash + "/missing", flash + "/dangling");
        make_link("loop-b", flash + "/loop-a");
        make_link("loop-a", flash + "/loop-b");
        Roots out;
        out.roots = {
            {"flash", flash},
            {"nest", flash + "/nested"},
            {"bootflash", base + "/boot//"},
            {"usb", base + "/usb-not-mounted"},
            {"rel", "relative/root"},
            {"file", base + "/fileroot"},
        };
        out.file_root = base + "/fileroot";
        return out;
    }();
    return r;
}

std::string without_trailing_slashes(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string real_path(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out(real);
    std::free(real);
    return out;
}

bool inside(const std::string &real_root, const std::string &real) {
    return real == real_root || (real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
                                 real[real_root.size()] == '/');
}

void check_segments(std::string_view relative) {
    FUZZ_CHECK(!relative.empty(), "a path below the root");
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        const std::string_view segment = relative.substr(start, slash - start);
        FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..", "no empty or dot segments");
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

// The deepest existing prefix of `path` resolves inside the root.
void check_stays_inside(const std::string &root, const std::string &path) {
    const std::string real_root = real_path(root);
    FUZZ_CHECK(!real_root.empty(), "a root that was used resolves");
    std::string prefix = path;
    while (prefix.size() > root.size()) {
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) == 0) {
            const std::string real = real_path(prefix);
            FUZZ_CHECK(!real.empty() && inside(real_root, real), "no symlink leads out of the root");
            return;
        }
        prefix.resize(prefix.rfind('/'));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Roots &r = roots();
    FuzzInput in(data, size);
    static const uint32_t kSizes[] = {0, 1, 16, 255, 256, 4097, 0, 255};
    const uint8_t size_choice = in.u8() % 8;
    const uint32_t path_size = size_choice == 6 ? in.u16() : kSizes[size_choice];
    const uint32_t flags = in.u8() == 0xff ? 1 : 0;
    const std::string_view rest = in.rest();
    std::string uri(rest.substr(0, rest.find('\0')));
    for (size_t at = uri.find(kRootMark); at != std::string::npos; at = uri.find(kRootMark, at)) {
        uri.replace(at, std::strlen(kRootMark), fuzzscratch::scratch_dir());
        at += fuzzscratch::scratch_dir().size();
    }

    // Exactly path_size bytes, so a write past the buffer is seen.
    std::vector<char> path(path_size == 0 ? 1 : path_size, 'X');
    const int result = platform::uri_to_path(uri.c_str(), path.data(), path_size, flags, r.roots);

    FUZZ_CHECK(result >= platform::kUriOk && result <= platform::kUriLeavesRoot, "a listed result");
    if (path_size == 0) {
        FUZZ_CHECK(result == platform::kUriBadArgument && path[0] == 'X', "no buffer: refused, nothing written");
        return 0;
    }
    if (flags != 0) FUZZ_CHECK(result == platform::kUriBadFlags, "flags are refused");
    if (result != platform::kUriOk) {
        FUZZ_CHECK(path[0] == '\0', "a failure leaves an empty string");
        return 0;
    }

    const size_t length = strnlen(path.data(), path_size);
    FUZZ_CHECK(length < path_size, "the path ends inside the buffer");
    const std::string out(path.data(), length);
    FUZZ_CHECK(out.find('\\') == std::string::npos, "no backslash");
    for (const char c : out) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control characters");

    const size_t colon = uri.find(':');
    std::string scheme = uri.substr(0, colon);
    for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const UriRoot *used = nullptr;
    for (const UriRoot &root : r.roots) {
        if (root.scheme == "file") continue;
        const std::string normal = without_trailing_slashes(root.root);
        if (out.size() > normal.size() + 1 && out.compare(0, normal.size(), normal) == 0 && out[normal.size()] == '/' &&
            (scheme == "file" || scheme == root.scheme)) {
            if (used == nullptr || normal.size() > without_trailing_slashes(used->root).size()) used = &root;
        }
    }
    FUZZ_CHECK(used != nullptr, "the path lies under the root of its scheme (file: under some root)");
    FUZZ_CHECK(out.compare(0, r.file_root.size() + 1, r.file_root + "/") != 0, "a root named file is never used");
    const std::string root = without_trailing_slashes(used->root);
    check_segments(std::string_view(out).substr(root.size() + 1));
    check_stays_inside(root, out);
    return 0;
}
