// Runs a program as a child and collects what it prints, within bounds: no
// shell (the arguments go to the program as they are, found on PATH), stdin
// from /dev/null, its own process group (so a timeout or a stop ends what it
// started too), at most `seconds` of wall time and `max_output` bytes on
// stdout; stderr is kept up to `max_errors` bytes. The child inherits the
// environment with `env` (NAME=VALUE) set over it, and no descriptor but the
// three standard ones.
#ifndef TOOLS_IMAGECHECK_CHILD_PROCESS_H
#define TOOLS_IMAGECHECK_CHILD_PROCESS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace imagecheck {

struct ChildRequest {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::vector<std::string> env;   // NAME=VALUE, over the inherited environment
    double seconds = 60;
    size_t max_output = 1 << 20;
    size_t max_errors = 64 * 1024;
    std::function<bool()> stop;     // polled while it runs: true ends the child
};

struct ChildResult {
    int spawn_errno = 0;      // the program could not be started (ENOENT: not on PATH)
    bool timed_out = false;   // ended after `seconds`
    bool too_much = false;    // ended after more than `max_output` bytes
    bool stopped = false;     // ended because `stop` said so
    int exit_status = -1;     // its exit status, when it exited
    int signal = 0;           // the signal that ended it, otherwise
    std::string output;       // stdout
    std::string errors;       // stderr, at most max_errors bytes
};

ChildResult run_child(const ChildRequest &request);

}  // namespace imagecheck

#endif
