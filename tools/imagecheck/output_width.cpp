// Width of the text output; see output_width.h.
#include "output_width.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "text_format.h"

namespace imagecheck {

size_t output_width() {
    size_t width = kDefaultWidth;
    struct winsize size {};
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width = size.ws_col;
    } else if (const char *columns = std::getenv("COLUMNS"); columns != nullptr) {
        char *end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0) width = static_cast<size_t>(value);
    }
    return std::clamp(width, kMinWidth, kMaxWidth);
}

}  // namespace imagecheck
