// UTF-8 in the text output: which octets form valid characters, how many
// terminal columns a text takes, and how much of it fits in a number of
// columns. Widths are the C library's (wcwidth in the C.UTF-8 locale, so
// they do not depend on the caller's locale): wide East Asian characters
// take two columns, combining marks none. Pure functions; text_format and
// the fleet reports call them.
#ifndef TOOLS_IMAGECHECK_UTF8_TEXT_H
#define TOOLS_IMAGECHECK_UTF8_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imagecheck {

// Length of the valid UTF-8 sequence at the start of `s` (its code point in
// `*code`), or 0. Overlong forms, surrogates and code points above U+10FFFF
// are not valid.
size_t utf8_sequence(std::string_view s, uint32_t *code = nullptr);

// A C0 control, DEL or a C1 control (U+0080..U+009F).
bool is_control(uint32_t code);

// Columns `text` takes; `text` must be valid UTF-8 without control characters.
size_t display_width(std::string_view text);

// Length in octets of the longest start of `text` that takes at most `width`
// columns, but at least one character when `text` is not empty (a wide
// character must go somewhere).
size_t fitting_prefix(std::string_view text, size_t width);

}  // namespace imagecheck

#endif
