// The conversion runs in fixed stages, each refusing with its own result:
// arguments, scheme, raw characters, authority, percent-decoding, segments,
// root, length, and last the filesystem check of symlinks under the root.
// Decoding happens before segments are split, and encoded separators and
// dots are refused while decoding, so no decoded byte can form a segment
// boundary or a dot segment that the segment check did not see.
#include "uri_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

constexpr size_t kMaxSegmentBytes = 255;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = to_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case scheme of `text` and the rest after its ':', or kUriBadScheme.
int split_scheme(std::string_view text, std::string *scheme, std::string_view *rest) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return kUriBadScheme;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return kUriBadScheme;
        scheme->push_back(to_lower(c));
    }
    *rest = text.substr(colon + 1);
    return kUriOk;
}

int check_raw_characters(std::string_view text) {
    for (char c : text) {
        if (c == '\\' || c == '?' || c == '#' || is_control(static_cast<unsigned char>(c))) return kUriBadCharacter;
    }
    return kUriOk;
}

int decode(std::string_view text, std::string *out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) return kUriBadEscape;
        const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
        if (byte == '.' || byte == '/' || byte == '\\' || byte == 0) return kUriEncodedSeparator;
        if (is_control(byte)) return kUriBadCharacter;
        out->push_back(static_cast<char>(byte));
        i += 2;
    }
    return kUriOk;
}

// `relative` is a path without a leading '/': one or more segments, none
// empty, none '.' or '..', none longer than a file name may be.
int check_segments(std::string_view relative) {
    if (relative.empty()) return kUriEmptyPath;
    while (true) {
        const size_t slash = relative.find('/');
        const std::string_view segment = relative.substr(0, slash);
        if (segment.empty()) return kUriEmptyPath;
        if (segment == "." || segment == "..") return kUriDotSegment;
        if (segment.size() > kMaxSegmentBytes) return kUriTooLong;
        if (slash == std::string_view::npos) return kUriOk;
        relative.remove_prefix(slash + 1);
    }
}

// The root without trailing slashes ("" for "/"), or false when it is not
// an absolute path free of '.' and '..' segments.
bool normalise_root(const std::string &root, std::string *out) {
    if (root.empty() || root[0] != '/' || root.size() > kUriMaxLength) return false;
    std::string_view view(root);
    while (!view.empty() && view.back() == '/') view.remove_suffix(1);
    std::string_view rest = view;
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '/'
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    out->assign(view);
    return true;
}

// The longest usable root (normalised into `root`) that `path` lies strictly
// under, and the offset of the rest after the root's '/'; npos for none.
size_t longest_root(std::string_view path, const std::vector<UriRoot> &roots, std::string *root) {
    size_t best = std::string_view::npos;
    for (const UriRoot &candidate : roots) {
        std::string normalised;
        if (candidate.scheme == "file" || !normalise_root(candidate.root, &normalised)) continue;
        if (path.size() <= normalised.size() + 1 || path.compare(0, normalised.size(), normalised) != 0 ||
            path[normalised.size()] != '/') {
            continue;
        }
        if (best == std::string_view::npos || normalised.size() + 1 > best) {
            *root = normalised;
            best = normalised.size() + 1;
        }
    }
    return best;
}

bool resolve(const std::string &path, std::string *resolved) {
    char *real = ::realpath(path.empty() ? "/" : path.c_str(), nullptr);
    if (real == nullptr) return false;
    resolved->assign(real);
    std::free(real);
    return true;
}

bool lies_within(const std::string &real_root, const std::string &real_path) {
    if (real_root == "/") return true;
    return real_path.size() >= real_root.size() && real_path.compare(0, real_root.size(), real_root) == 0 &&
           (real_path.size() == real_root.size() || real_path[real_root.size()] == '/');
}

// The root must resolve to a directory, and the deepest existing prefix of root/relative must resolve inside the
// root's real path. An entry that exists but cannot be resolved (a dangling
// symlink, a loop, no permission) is refused: opening the path later would
// follow it wherever it leads.
int check_links(const std::string &root, std::string_view relative) {
    std::string real_root;
    struct stat root_info {};
    if (!resolve(root, &real_root) || ::stat(real_root.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
        return kUriRootUnusable;
    }
    std::string prefix = root + "/" + std::string(relative);
    while (prefix.size() > root.size()) {
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) == 0) {
            std::string real;
            if (!resolve(prefix, &real) || !lies_within(real_root, real)) return kUriLeavesRoot;
            return kUriOk;
        }
        if (errno != ENOENT && errno != ENOTDIR) return kUriLeavesRoot;
        prefix.resize(prefix.rfind('/'));
    }
    return kUriOk;
}

}  // namespace

int uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags, const std::vector<UriRoot> &roots) {
    if (uri == nullptr || path == nullptr || path_size == 0) return kUriBadArgument;
    path[0] = '\0';
    if (flags != 0) return kUriBadFlags;
    const size_t length = ::strnlen(uri, kUriMaxLength + 1);
    if (length == 0) return kUriEmpty;
    if (length > kUriMaxLength) return kUriTooLong;

    std::string scheme;
    std::string_view rest;
    if (int r = split_scheme(std::string_view(uri, length), &scheme, &rest); r != kUriOk) return r;
    const UriRoot *named = nullptr;
    if (scheme != "file") {
        for (const UriRoot &root : roots) {
            if (root.scheme == scheme) named = &root;
        }
        if (named == nullptr) return kUriBadScheme;
    }
    if (int r = check_raw_characters(rest); r != kUriOk) return r;
    if (rest.substr(0, 2) == "//") {
        const size_t end = rest.find('/', 2);
        if (end != 2 && !(end == std::string_view::npos && rest.size() == 2)) return kUriHostPart;
        rest.remove_prefix(2);
    }
    std::string decoded;
    if (int r = decode(rest, &decoded); r != kUriOk) return r;

    std::string_view relative(decoded);
    const bool absolute = !relative.empty() && relative.front() == '/';
    if (absolute) relative.remove_prefix(1);
    if (int r = check_segments(relative); r != kUriOk) return r;

    std::string root;
    if (named != nullptr) {
        if (!normalise_root(named->root, &root)) return kUriRootUnusable;
    } else {
        // file: the absolute path must lie under a root; the longest root wins.
        if (!absolute) return kUriOutsideRoots;
        const std::string_view full(decoded);
        const size_t at = longest_root(full, roots, &root);
        if (at == std::string_view::npos) return kUriOutsideRoots;
        relative = full.substr(at);
    }

    const size_t total = root.size() + 1 + relative.size();
    if (total + 1 > path_size) return kUriTooLong;
    if (int r = check_links(root, relative); r != kUriOk) return r;
    std::memcpy(path, root.data(), root.size());
    path[root.size()] = '/';
    std::memcpy(path + root.size() + 1, relative.data(), relative.size());
    path[total] = '\0';
    return kUriOk;
}

int split_at_root(std::string_view path, const std::vector<UriRoot> &roots, std::string *root_dir,
                  std::string *relative) {
    std::string root;
    const size_t at = longest_root(path, roots, &root);
    if (at == std::string_view::npos) return kUriOutsideRoots;
    *root_dir = root.empty() ? "/" : root;
    relative->assign(path.substr(at));
    return kUriOk;
}

}  // namespace platform
