// One escaped message line; see log_line.h.
#include "log_line.h"

namespace imagecheck {

// Turns any message into one line of printable ASCII: print_message passes its text through
// escaped_line, so the only newline written is the one it adds itself.
std::string escaped_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            // Byte 0x1b splits into 1 and b, giving \x1b.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

void print_message(std::string_view message, FILE *out) {
    const std::string line = "imagecheck: " + escaped_line(message) + "\n";
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

}  // namespace imagecheck
