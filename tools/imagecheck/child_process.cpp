// A bounded child process; see child_process.h.
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with stdout and stderr on two pipes, drains both in one poll loop, then reaps
// it. End of file on both pipes leads to a wait for the exit under the same deadline. A stop, a
// timeout or too much output leaves the loop early, and the child's whole process group is killed
// before the final wait. The two Pipe objects carry the state between these phases: a descriptor
// of -1 means that stream has ended.
extern char **environ;

namespace imagecheck {

namespace {

// The monotonic clock keeps the deadline unmoved when the wall clock is set.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The inherited environment with the request's variables set over it.
std::vector<std::string> child_environment(const std::vector<std::string> &overrides) {
    std::vector<std::string> out;
    auto overridden = [&](const char *entry) {
        for (const std::string &o : overrides) {
            const size_t eq = o.find('=');
            // Comparing through the '=' keeps an override of PATH from also dropping PATHX. It
            // relies on each override holding a '='.
            if (std::strncmp(entry, o.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (!overridden(*e)) out.emplace_back(*e);
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// The pointers reach into `strings`, which must outlive them unchanged; the closing null ends the
// array for exec.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other programs the process starts meanwhile; the dup2
    // copies made for the child lose the flag.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

}  // namespace

ChildResult run_child(const ChildRequest &request) {
    ChildResult result;
    Pipe out, err;
    if (request.argv.empty() || !out.open() || !err.open()) {
        result.spawn_errno = request.argv.empty() ? EINVAL : errno;
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // File actions run in the order added, so this must follow the dup2 calls, or the pipe ends
    // would be closed before they are copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    // Ignored signals and the signal mask survive exec, so both are reset for the child.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 makes the child lead a new group numbered like its pid, which the kill of -pid below
    // relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args = request.argv, env = child_environment(request.env);
    std::vector<char *> argv = pointers(args), envp = pointers(env);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent holds a write end, its reads would never see end of file.
    out.close_end(1);
    err.close_end(1);
    if (spawned != 0) {
        result.spawn_errno = spawned;
        return result;
    }

    const double deadline = monotonic_seconds() + request.seconds;
    bool end = false;
    char buffer[65536];
    while (!end && (out.fd[0] >= 0 || err.fd[0] >= 0)) {
        if (request.stop && request.stop()) {
            result.stopped = true;
            break;
        }
        const double left = deadline - monotonic_seconds();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        // Waits about 100 ms at most so that `stop` is polled; the added 1 keeps a remainder under
        // a millisecond from becoming a busy loop.
        const int ready = poll(fds, 2, static_cast<int>(std::min(left, 0.1) * 1000) + 1);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                (i == 0 ? out : err).close_end(0);
                continue;
            }
            if (i == 0) {
                result.output.append(buffer, static_cast<size_t>(n));
                // Tested after the append, so the kept output can exceed the limit by up to one
                // buffer.
                if (result.output.size() > request.max_output) {
                    result.too_much = true;
                    end = true;
                }
            } else if (result.errors.size() < request.max_errors) {
                // Bytes past the limit are still read and dropped, so a talkative child does not
                // block on a full pipe.
                result.errors.append(buffer, std::min(static_cast<size_t>(n), request.max_errors - result.errors.size()));
            }
        }
    }
    // both pipes at their end: wait for the exit within the same deadline
    int status = 0;
    bool reaped = false;
    if (out.fd[0] < 0 && err.fd[0] < 0) {
        while (!(reaped = waitpid(pid, &status, WNOHANG) == pid) && monotonic_seconds() < deadline &&
               !(request.stop && request.stop()))
            usleep(10000);
        if (!reaped) (request.stop && request.stop() ? result.stopped : result.timed_out) = true;
    }
    if (!reaped) {
        // Only an unreaped child is killed, since a reaped pid may already belong to another
        // process.
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace imagecheck
