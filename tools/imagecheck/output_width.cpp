// Width of the text output; see output_width.h.
#include "output_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "text_format.h"

namespace imagecheck {

// Takes the wrap width from the first source that answers: the terminal's window size, then
// COLUMNS, then a default on a terminal or no wrapping elsewhere.
size_t output_width() {
    struct winsize size {};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return std::clamp<size_t>(size.ws_col, kMinWidth, kMaxWidth);
    if (const char *columns = std::getenv("COLUMNS"); columns != nullptr) {
        char *end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // The whole text must be a positive number: "80x" stops at the x and is ignored.
        if (end != columns && *end == '\0' && value > 0)
            return std::clamp(static_cast<size_t>(value), kMinWidth, kMaxWidth);
    }
    if (isatty(STDOUT_FILENO) == 1) return kDefaultWidth;  // a terminal that tells no width
    return kNoWrap;
}

}  // namespace imagecheck
