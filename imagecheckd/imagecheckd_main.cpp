// imagecheckd: the check service. Reads its settings and the catalog, listens
// on the channel's socket, then serves requests on this thread while a pool
// of workers runs the checks. SIGTERM or SIGINT ends it cleanly: the socket
// is removed, running checks finish, and it exits 0.
//
// Exit status: 0 after a stop or --help, 1 when it cannot start (settings,
// catalog, socket, threads), 2 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "check/check_engine.h"
#include "check_workers.h"
#include "cmi_server.h"
#include "daemon_config.h"
#include "daemon_log.h"
#include "operation_database.h"
#include "operation_store.h"
#include "service_loop.h"

namespace {

using namespace imagecheckd;

void channel_log(void *, const char *line) { log_line("channel: %s", line); }

// SIGTERM and SIGINT are blocked in every thread (the workers inherit the
// mask) and read from a signalfd by the event loop.
int open_stop_fd() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return -1;
    ::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Leaves the foreground before the socket is opened, so that the listening
// socket and every thread belong to the detached process. The parent waits
// until the child reports that it is ready (one byte on a pipe) and exits 0,
// or exits 1 when the child ends without being ready; so a script that starts
// the daemon finds it listening once the command returns. The child goes on
// in a session of its own with standard input on /dev/null; standard output
// and error stay as they are, for the ready line and the log. Returns the
// pipe's write end in the child, or -1 on failure.
int detach() {
    int ready_pipe[2];
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
        log_line("cannot detach: %s", std::strerror(errno));
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        log_line("cannot detach: %s", std::strerror(errno));
        return -1;
    }
    if (child > 0) {
        ::close(ready_pipe[1]);
        char byte = 0;
        ssize_t n;
        do {
            n = ::read(ready_pipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        ::_exit(n == 1 ? 0 : 1);
    }
    ::close(ready_pipe[0]);
    ::setsid();
    if (::chdir("/") != 0) log_line("cannot change to /: %s", std::strerror(errno));
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    }
    return ready_pipe[1];
}

const char *signal_name(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal"; }

int run(const CommandLine &cmd) {
    DaemonConfig config;
    std::string error;
    const std::string config_path = cmd.config_path.empty() ? kDefaultConfigPath : cmd.config_path;
    if (!load_daemon_config(config_path, !cmd.config_path.empty(), &config, &error)) {
        log_line("%s", error.c_str());
        return 1;
    }
    const auto catalog = load_catalog(config.catalog, &error);
    if (!catalog) {
        log_line("cannot load catalog: %s", error.c_str());
        return 1;
    }

    // Detach first: threads and the listening socket must belong to the
    // process that stays.
    int ready_fd = -1;
    if (!cmd.foreground && (ready_fd = detach()) < 0) return 1;
    const int stop_fd = open_stop_fd();
    if (stop_fd < 0) {
        log_line("cannot set up signal handling: %s", std::strerror(errno));
        return 1;
    }
    const std::string socket_path = cmd.socket_path.empty() ? cmi_server_socket_path() : cmd.socket_path;
    cmi_server_options options = cmi_server_default_options();
    options.log = channel_log;
    cmi_server server{};
    if (cmi_server_open(&server, socket_path.c_str(), &options) != 0) {
        log_line("cannot listen on %s", socket_path.c_str());
        return 1;
    }

    OperationStore store(
        StoreLimits{config.max_operations, config.max_findings, config.max_findings_bytes, config.max_finished_age});
    OperationDatabase database;
    if (!attach_operation_database(config.database, &database, &store, &error)) {
        log_line("%s", error.c_str());
        cmi_server_close(&server);
        return 1;
    }
    CheckWorkers workers;
    if (!start_check_workers(&workers, &store, &*catalog, config.workers)) {
        stop_check_workers(&workers, &store);
        cmi_server_close(&server);
        return 1;
    }
    log_line("pid %d; catalog %s: %zu running feature(s); %zu worker(s), at most %zu operations",
             static_cast<int>(::getpid()), config.catalog.c_str(), catalog->features.size(), config.workers,
             config.max_operations);
    std::printf("imagecheckd: ready on %s\n", socket_path.c_str());
    std::fflush(stdout);
    if (ready_fd >= 0) {
        const char byte = 1;
        if (::write(ready_fd, &byte, 1) != 1) log_line("cannot report readiness: %s", std::strerror(errno));
        ::close(ready_fd);
    }

    ServiceLoopOptions loop;
    loop.max_clients = config.max_clients;
    loop.stop_fd = stop_fd;
    const int loop_result = run_service_loop(&server, &store, loop);
    signalfd_siginfo info{};
    if (::read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log_line("stopping on %s", signal_name(static_cast<int>(info.ssi_signo)));
    }
    cmi_server_close(&server);
    stop_check_workers(&workers, &store);
    ::close(stop_fd);
    log_line("stopped");
    return loop_result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine cmd;
    std::string error;
    if (!parse_command_line(argc, argv, &cmd, &error)) {
        log_line("%s", error.c_str());
        std::fputs(usage_text(), stderr);
        return 2;
    }
    if (cmd.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    return run(cmd);
}
