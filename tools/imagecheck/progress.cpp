// Spinner or plain lines while a check runs; see progress.h.
#include "progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log_line.h"

namespace imagecheck {

namespace {

// Shows a running check in one of two ways, chosen at progress_start: a line redrawn in place, or
// separate messages. The caller keeps the returned Progress, passes it to progress_tick repeatedly
// and to progress_end at the finish. The drawn flag tells the end whether a spinner line is there
// to erase.
void erase_line(Progress &p) {
    if (!p.drawn) return;
    std::fputs("\r\033[K", p.out);
    p.drawn = false;
}

}  // namespace

bool stream_is_terminal(FILE *stream) {
    const char *term = std::getenv("TERM");
    // An unset TERM still counts as able to redraw; only "dumb" rules it out.
    return isatty(fileno(stream)) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

Progress progress_start(FILE *out, bool terminal, uint32_t index, const std::string &uri) {
    Progress p;
    p.out = out;
    p.terminal = terminal;
    p.index = index;
    // Cut before escaping, so 60 bytes can grow to 240 characters.
    p.uri = escaped_line(uri.substr(0, 60));
    if (!terminal) {
        print_message("check " + std::to_string(index) + " of " + p.uri + " started", out);
    }
    return p;
}

void progress_tick(Progress &p, double elapsed) {
    if (p.terminal) {
        static const char kFrames[] = "|/-\\";
        std::fprintf(p.out, "\r\033[K%c checking %s (check %u) %.1f s", kFrames[p.frame++ % 4], p.uri.c_str(),
                     p.index, elapsed);
        p.drawn = true;
    } else if (elapsed >= p.next_plain_line) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.0f s", elapsed);
        // After a late tick at 25 s with a line due at 10, one message is written and the next is
        // due at 30.
        print_message("check " + std::to_string(p.index) + " in progress, " + seconds, p.out);
        while (p.next_plain_line <= elapsed) p.next_plain_line += kPlainLineSeconds;
    }
    std::fflush(p.out);
}

void progress_end(Progress &p, const std::string &outcome, double elapsed) {
    erase_line(p);
    if (!p.terminal) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f s", elapsed);
        print_message("check " + std::to_string(p.index) + ": " + outcome + " after " + seconds, p.out);
    }
    std::fflush(p.out);
}

}  // namespace imagecheck
