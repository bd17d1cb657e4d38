// UTF-8 widths; see utf8_text.h.
#include "utf8_text.h"

#include <locale.h>
#include <wchar.h>

namespace imagecheck {

namespace {

// Columns of one character; unknown widths (no C.UTF-8 locale) count one.
size_t char_width(uint32_t code) {
    // ASCII is answered without touching the locale, which spares most plain text the two switches
    // below.
    if (code < 0x80) return 1;
    // Created once, on first use, and kept for the life of the process.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return 1;
    // uselocale changes the locale of the calling thread only; the previous one is put back right
    // after wcwidth.
    const locale_t before = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(code));
    uselocale(before);
    // wcwidth gives -1 for a character it cannot print, counted here as one column; 0 for
    // combining marks is kept.
    return w < 0 ? 1 : static_cast<size_t>(w);
}

// The next character of valid `text`: its length, and its code point.
size_t next_char(std::string_view text, uint32_t *code) {
    const size_t n = utf8_sequence(text, code);
    // A byte that starts no valid sequence counts as a character of one octet, so the callers'
    // loops always advance.
    if (n != 0) return n;
    *code = static_cast<unsigned char>(text[0]);
    return 1;
}

}  // namespace

size_t utf8_sequence(std::string_view s, uint32_t *code_out) {
    if (s.empty()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    uint32_t code;
    // The lead byte sets the length and gives the top bits. 0x80 to 0xbf are continuation bytes,
    // 0xc0 and 0xc1 could only start overlong forms, and from 0xf5 on the code point would exceed
    // U+10FFFF.
    if (lead < 0x80) length = 1, code = lead;
    else if (lead >= 0xc2 && lead <= 0xdf) length = 2, code = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, code = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, code = lead & 0x07;
    else return 0;
    if (s.size() < length) return 0;
    // Each continuation byte adds six bits: 0xe2 0x82 0xac goes from 0x2 to 0x82 to 0x20ac.
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    // Two-byte forms need no overlong test, since the lead range already starts at 0xc2.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
    if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    if (code_out != nullptr) *code_out = code;
    return length;
}

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

size_t display_width(std::string_view text) {
    size_t width = 0;
    while (!text.empty()) {
        uint32_t code = 0;
        const size_t n = next_char(text, &code);
        width += char_width(code);
        text.remove_prefix(n);
    }
    return width;
}

size_t fitting_prefix(std::string_view text, size_t width) {
    size_t used = 0, octets = 0;
    while (octets < text.size()) {
        uint32_t code = 0;
        const size_t n = next_char(text.substr(octets), &code);
        const size_t w = char_width(code);
        // The first character is taken even when it is too wide: with width 1, a two-column
        // character is still returned whole.
        if (used + w > width && octets > 0) break;
        used += w;
        octets += n;
        if (used >= width) break;
    }
    return octets;
}

}  // namespace imagecheck
