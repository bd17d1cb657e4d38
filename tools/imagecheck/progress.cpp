// Spinner or plain lines while a check runs; see progress.h.
#include "progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "text_format.h"

namespace imagecheck {

namespace {

void erase_line(Progress &p) {
    if (!p.drawn) return;
    std::fputs("\r\033[K", p.out);
    p.drawn = false;
}

}  // namespace

bool stream_is_terminal(FILE *stream) {
    const char *term = std::getenv("TERM");
    return isatty(fileno(stream)) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

Progress progress_start(FILE *out, bool terminal, uint32_t index, const std::string &uri) {
    Progress p;
    p.out = out;
    p.terminal = terminal;
    p.index = index;
    p.uri = printable(uri).substr(0, 60);
    if (!terminal) {
        std::fprintf(out, "imagecheck: check %u of %s started\n", index, p.uri.c_str());
        std::fflush(out);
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
        std::fprintf(p.out, "imagecheck: check %u in progress, %.0f s\n", p.index, elapsed);
        while (p.next_plain_line <= elapsed) p.next_plain_line += kPlainLineSeconds;
    }
    std::fflush(p.out);
}

void progress_end(Progress &p, const std::string &outcome, double elapsed) {
    erase_line(p);
    if (!p.terminal) std::fprintf(p.out, "imagecheck: check %u: %s after %.1f s\n", p.index, outcome.c_str(), elapsed);
    std::fflush(p.out);
}

}  // namespace imagecheck
