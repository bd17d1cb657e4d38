// Escaped text: outside bytes made into one printable line, so that no
// text a log line or a trace line quotes can end that line, start a forged
// one or send control sequences to a terminal. Bytes 0x20..0x7e stay as they
// are, except the backslash, which is doubled; newline, carriage return and
// tab become \n, \r and \t; every other byte becomes \xHH (two lowercase hex
// digits). The result is plain ASCII and never contains a control byte.
//
// Plain functions without state; callable from any thread. escape_into
// allocates nothing, for callers that must not (the debug print).
#ifndef PLATFORM_TEXT_ESCAPED_TEXT_H
#define PLATFORM_TEXT_ESCAPED_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Bytes the escaped form of `length` bytes of `data` takes.
size_t escaped_length(const void *data, size_t length);

// Writes the escaped form of `data` into `out`, at most `room` bytes and only
// whole escapes (a byte whose escape does not fit ends the output); returns
// the bytes written. Writes no terminating NUL.
size_t escape_into(char *out, size_t room, const void *data, size_t length);

// The escaped form as a string.
std::string escape_bytes(const void *data, size_t length);
inline std::string escape_bytes(std::string_view text) { return escape_bytes(text.data(), text.size()); }

}  // namespace platform

#endif
