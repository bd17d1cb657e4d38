// Manager-side refusals of image URIs; see image_uri.h.
#include "image_uri.h"

#include <algorithm>
#include <cctype>

#include "log_line.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

// Refuses an image URI by a chain of tests, the first that fails giving the message and an empty
// string meaning that none did. Length and control characters are tested on the whole URI, then
// the scheme before the first colon, and the remaining tests see only what follows that colon.
// Matching is done on lowered copies, while messages quote the URI as it was typed.
constexpr const char *kSchemes = "flash:, bootflash:, usb: and file:";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The path segments after the scheme (and an empty authority), %2e decoded.
bool has_dot_segment(const std::string &path) {
    std::string decoded = lower(path);
    // Each replacement shortens the string by two and a '.' cannot complete another %2e, so the
    // loop ends. "images/%2E%2E/x" becomes "images/../x" and is refused.
    for (size_t at; (at = decoded.find("%2e")) != std::string::npos;) decoded.replace(at, 3, ".");
    size_t start = 0;
    // Whole segments are compared, so "a..b" passes. With a trailing '/', start equals the size
    // once and yields an empty segment, which is harmless.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string segment = decoded.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string image_uri_refusal(const std::string &uri) {
    // Quotes at most 80 octets, escaped, so a long or unprintable URI still gives a one-line
    // message.
    const std::string shown = "\"" + escaped_line(uri.substr(0, 80)) + (uri.size() > 80 ? "...\"" : "\"");
    if (uri.empty()) return "the image URI is empty: write e.g. flash:images/new.img";
    if (uri.size() > kImageNameMax)
        return "the image URI is " + std::to_string(uri.size()) + " octets long; the agent takes at most " +
               std::to_string(kImageNameMax) + " (vorlanImageCheckImageName)";
    for (unsigned char c : uri)
        if (c < 0x20 || c == 0x7f) return "the image URI " + shown + " holds a control character";
    const size_t colon = uri.find(':');
    const size_t slash = uri.find('/');
    // A colon after a slash belongs to the path: in "a/b:c" the slash is at 1 and the colon at 3,
    // so there is no scheme.
    if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon))
        return "the image URI " + shown + " names no storage area: write it with a scheme (" + kSchemes +
               "), e.g. flash:images/new.img";
    const std::string scheme = lower(uri.substr(0, colon));
    if (scheme != "flash" && scheme != "bootflash" && scheme != "usb" && scheme != "file")
        return "unknown scheme '" + escaped_line(uri.substr(0, colon + 1)) + "' in " + shown + ": the agent accepts " +
               kSchemes;
    const std::string rest = uri.substr(colon + 1);
    if (has_dot_segment(rest))
        return "the image URI " + shown + " holds a '.' or '..' segment, which the agent refuses: name the image "
               "by its path inside the storage area";
    const std::string low = lower(rest);
    for (const char *encoded : {"%2f", "%5c", "%00"})
        if (low.find(encoded) != std::string::npos)
            return "the image URI " + shown + " holds an encoded separator (" + encoded + "), which the agent refuses";
    if (rest.find_first_of("\\?#") != std::string::npos)
        return "the image URI " + shown + " holds '\\', '?' or '#', which the agent refuses";
    return "";
}

}  // namespace imagecheck
