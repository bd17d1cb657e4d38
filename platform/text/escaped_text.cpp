/*
 * Turns arbitrary bytes into printable text one byte at a time; the length count and the writer
 * share the same per-byte escape, so a buffer sized by the first is filled exactly by the second.
 */
#include "escaped_text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of `c` into `out` (room for 4 bytes); returns its length.
size_t escape_byte(uint8_t c, char *out) {
    switch (c) {
    case '\n': out[0] = '\\', out[1] = 'n'; return 2;
    case '\r': out[0] = '\\', out[1] = 'r'; return 2;
    case '\t': out[0] = '\\', out[1] = 't'; return 2;
    case '\\': out[0] = '\\', out[1] = '\\'; return 2;
    default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    // The byte is unsigned, so 0xff indexes kHex[15] twice; a signed one would index below the
    // array.
    out[0] = '\\', out[1] = 'x', out[2] = kHex[c >> 4], out[3] = kHex[c & 0xf];
    return 4;
}

}  // namespace

size_t escaped_length(const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t total = 0;
    char scratch[4];
    for (size_t i = 0; i < length; ++i) total += escape_byte(bytes[i], scratch);
    return total;
}

size_t escape_into(char *out, size_t room, const void *data, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    char escape[4];
    for (size_t i = 0; i < length; ++i) {
        const size_t n = escape_byte(bytes[i], escape);
        // done never passes room, so the subtraction cannot wrap. With room 3, a newline after two
        // plain bytes is dropped whole: it needs 2 and 1 is left.
        if (n > room - done) break;
        for (size_t k = 0; k < n; ++k) out[done + k] = escape[k];
        done += n;
    }
    return done;
}

std::string escape_bytes(const void *data, size_t length) {
    std::string out(escaped_length(data, length), '\0');
    escape_into(out.data(), out.size(), data, length);
    return out;
}

}  // namespace platform
