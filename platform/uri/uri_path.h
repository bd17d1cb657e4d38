// URI conversion with explicit storage roots: the whole of
// uriutil_uri_to_path (uriutil.h) except reading the roots from the platform
// settings, so that it can be called with roots of the caller's choice.
//
// A URI names a file in one storage area: `<scheme>:<path>` with the scheme
// naming the area's root, or `file://<absolute path>` with the path inside
// one of the roots. The result is always the root as given, a '/', and the
// decoded path; nothing is created or opened. The conversion checks the
// filesystem as it is at the time of the call (symlinks under the root);
// whoever writes the file later must not rely on it staying so.
//
// Thread-safe and reentrant; may be called by anyone.
#ifndef PLATFORM_URI_URI_PATH_H
#define PLATFORM_URI_URI_PATH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Results of the conversion.
enum UriResult : int {
    kUriOk = 0,
    kUriBadArgument = 1,     // null URI or path buffer, or path_size 0
    kUriBadFlags = 2,        // flags other than 0
    kUriEmpty = 3,           // empty URI
    kUriBadScheme = 4,       // no scheme, or one that names no storage area (http:, ftp:, tftp:, ...)
    kUriHostPart = 5,        // an authority (host) part, e.g. file://host/... or flash://host/...
    kUriEmptyPath = 6,       // no path, or an empty segment (a//b, a trailing '/')
    kUriDotSegment = 7,      // a '.' or '..' segment
    kUriEncodedSeparator = 8,  // %2e, %2f, %5c or %00, in either case
    kUriBadEscape = 9,       // '%' not followed by two hex digits
    kUriBadCharacter = 10,   // backslash, control character (also when %-encoded), '?' or '#'
    kUriTooLong = 11,        // URI over kUriMaxLength, a segment over 255 bytes, or a path that does not fit path_size
    kUriRootUnusable = 12,   // the scheme's root is not an absolute path or cannot be resolved (e.g. not mounted)
    kUriOutsideRoots = 13,   // a file: path that lies inside no root
    kUriLeavesRoot = 14,     // a symlink leads out of the root, dangles, or cannot be resolved
};

constexpr size_t kUriMaxLength = 4096;

struct UriRoot {
    std::string scheme;  // lower case, without the ':'
    std::string root;    // absolute directory path
};

// Converts `uri` to a path under one of `roots`; see uriutil.h for the
// buffer contract. Scheme names are matched without regard to case; the
// scheme "file" is never a root of its own.
int uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags, const std::vector<UriRoot> &roots);

// The storage root that the absolute `path` lies under, as uri_to_path
// writes it: the longest root (without trailing slashes) followed by '/' and
// at least one more byte. On kUriOk `root_dir` is that root as a directory
// path ("/" for the filesystem root) and `relative` the rest of `path` after
// the root's '/'. kUriOutsideRoots when the path lies under no usable root.
// Only text is compared: nothing is resolved or opened.
int split_at_root(std::string_view path, const std::vector<UriRoot> &roots, std::string *root_dir,
                  std::string *relative);

}  // namespace platform

#endif
