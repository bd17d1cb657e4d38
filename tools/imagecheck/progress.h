// How a running check shows that it runs, on the error stream so that the
// standard output holds only the result. On a terminal: one line redrawn in
// place, a spinner and the seconds elapsed, erased at the end. Elsewhere
// (a pipe, a log): plain lines, one when the check starts, one every
// kPlainLineSeconds while it runs, one when it ends. Called by the check flow.
#ifndef TOOLS_IMAGECHECK_PROGRESS_H
#define TOOLS_IMAGECHECK_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace imagecheck {

constexpr double kPlainLineSeconds = 10.0;

struct Progress {
    FILE *out = stderr;
    bool terminal = false;
    uint32_t index = 0;
    std::string uri;  // escaped (log_line.h), cut to 60 bytes
    unsigned frame = 0;
    double next_plain_line = kPlainLineSeconds;
    bool drawn = false;  // a terminal line waits to be erased
};

// True when `stream` is a terminal that can redraw a line.
bool stream_is_terminal(FILE *stream);

Progress progress_start(FILE *out, bool terminal, uint32_t index, const std::string &uri);
void progress_tick(Progress &p, double elapsed_seconds);
// `outcome`: e.g. "incompatible", "no final status within 60 s".
void progress_end(Progress &p, const std::string &outcome, double elapsed_seconds);

}  // namespace imagecheck

#endif
