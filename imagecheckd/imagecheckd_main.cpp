// imagecheckd: the check service. Reads its settings and the catalog, listens
// on the channel's socket, then serves requests on this thread while a pool
// of workers runs the checks. SIGTERM or SIGINT ends it cleanly: the socket
// is removed, running checks finish, and it exits 0. SIGHUP reloads the
// catalog named by the config file; a catalog that does not load is refused
// and the one in force kept; held operations are never touched. Under
// systemd (Type=notify) readiness, reloads and the stop are reported through
// sd_notify.
//
// Exit status: 0 after a stop or --help, 1 when it cannot start (settings,
// catalog, socket, threads), 2 for a bad command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog_holder.h"
#include "check/check_engine.h"
#include "check_workers.h"
#include "cmi_server.h"
#include "daemon_config.h"
#include "daemon_log.h"
#include "escaped_text.h"
#include "imgchk_version.h"
#include "operation_database.h"
#include "operation_store.h"
#include "service_loop.h"
#include "storage_roots.h"

namespace {

using namespace imagecheckd;

void channel_log(void *, const char *line) { log_line_at(LogPriority::warning, "channel: %s", line); }

// SIGTERM, SIGINT and SIGHUP are blocked in every thread (the workers
// inherit the mask) and read by the event loop from two signalfds: one for
// the stop, one for reloads. Returns false when they cannot be set up.
bool open_signal_fds(int *stop_fd, int *reload_fd) {
    sigset_t stop_signals, reload_signals, all;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigemptyset(&reload_signals);
    sigaddset(&reload_signals, SIGHUP);
    sigemptyset(&all);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &all, nullptr) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);
    *stop_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    *reload_fd = ::signalfd(-1, &reload_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    return *stop_fd >= 0 && *reload_fd >= 0;
}

// SIGHUP: reads the config file again and loads the catalog it names. The
// new catalog replaces the one in force only when it loads whole; checks
// that are running finish with the catalog they started with, and the held
// operations and their findings stay as they are. Limits that size the
// store and the pool (max_operations, workers, ...) change only at a restart.
void reload_catalog(int reload_fd, const std::string &config_path, bool config_named, const DaemonConfig &started,
                    CatalogHolder *catalogs) {
    signalfd_siginfo info{};
    while (::read(reload_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    sd_notify(0, "RELOADING=1");
    DaemonConfig config;
    std::string error;
    const std::shared_ptr<const Catalog> in_force = catalogs->current();
    if (!load_daemon_config(config_path, config_named, &config, &error)) {
        log_line_at(LogPriority::error, "reload refused: %s; the catalog in force stays (%zu running feature(s))",
                    error.c_str(), in_force->features.size());
    } else if (auto catalog = load_catalog(config.catalog, &error)) {
        const size_t features = catalog->features.size();
        catalogs->replace(std::make_shared<const Catalog>(std::move(*catalog)));
        log_line("reloaded on SIGHUP: catalog %s: %zu running feature(s)", config.catalog.c_str(), features);
        if (config.max_operations != started.max_operations || config.workers != started.workers ||
            config.max_findings != started.max_findings || config.max_clients != started.max_clients)
            log_line_at(LogPriority::warning, "reload: the limits of %s change only at a restart", config_path.c_str());
    } else {
        log_line_at(LogPriority::error,
                    "reload refused: cannot load catalog %s: %s; the catalog in force stays (%zu running feature(s))",
                    config.catalog.c_str(), error.c_str(), in_force->features.size());
    }
    sd_notify(0, "READY=1");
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
        log_line_at(LogPriority::error, "%s", error.c_str());
        return 1;
    }
    auto catalog = load_catalog(config.catalog, &error);
    if (!catalog) {
        log_line_at(LogPriority::error, "cannot load catalog: %s", error.c_str());
        return 1;
    }
    const size_t features = catalog->features.size();
    CatalogHolder catalogs(std::make_shared<const Catalog>(std::move(*catalog)));

    // Detach first: threads and the listening socket must belong to the
    // process that stays.
    int ready_fd = -1;
    if (!cmd.foreground && (ready_fd = detach()) < 0) return 1;
    int stop_fd = -1, reload_fd = -1;
    if (!open_signal_fds(&stop_fd, &reload_fd)) {
        log_line_at(LogPriority::error, "cannot set up signal handling: %s", std::strerror(errno));
        return 1;
    }
    const std::string socket_path = cmd.socket_path.empty() ? cmi_server_socket_path() : cmd.socket_path;
    cmi_server_options options = cmi_server_default_options();
    options.log = channel_log;
    cmi_server server{};
    if (cmi_server_open(&server, socket_path.c_str(), &options) != 0) {
        log_line_at(LogPriority::error, "cannot listen on %s", socket_path.c_str());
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
    // The same roots the module's URI conversion maps names into.
    const std::vector<platform::UriRoot> &storage_roots = platform::storage_roots();
    if (!start_check_workers(&workers, &store, &catalogs, &storage_roots, config.workers)) {
        stop_check_workers(&workers, &store);
        cmi_server_close(&server);
        return 1;
    }
    log_line("%s %s, pid %d; catalog %s: %zu running feature(s); %zu worker(s), at most %zu operations", "version",
             IMGCHK_VERSION, static_cast<int>(::getpid()), config.catalog.c_str(), features, config.workers,
             config.max_operations);
    std::string roots_text;
    for (const platform::UriRoot &root : storage_roots) roots_text += " " + root.scheme + " " + root.root;
    log_line("images are read only beneath the storage roots:%s", roots_text.c_str());
    std::printf("imagecheckd: ready on %s\n", platform::escape_bytes(socket_path).c_str());
    std::fflush(stdout);
    if (ready_fd >= 0) {
        const char byte = 1;
        if (::write(ready_fd, &byte, 1) != 1) log_line("cannot report readiness: %s", std::strerror(errno));
        ::close(ready_fd);
    }
    sd_notifyf(0, "READY=1\nSTATUS=serving on %s", socket_path.c_str());

    ServiceLoopOptions loop;
    loop.max_clients = config.max_clients;
    loop.stop_fd = stop_fd;
    loop.reload_fd = reload_fd;
    loop.reload = [&] { reload_catalog(reload_fd, config_path, !cmd.config_path.empty(), config, &catalogs); };
    const int loop_result = run_service_loop(&server, &store, loop);
    sd_notify(0, "STOPPING=1");
    signalfd_siginfo info{};
    if (::read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log_line("stopping on %s", signal_name(static_cast<int>(info.ssi_signo)));
    }
    cmi_server_close(&server);
    stop_check_workers(&workers, &store);
    ::close(stop_fd);
    ::close(reload_fd);
    log_line("stopped");
    return loop_result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine cmd;
    std::string error;
    if (!parse_command_line(argc, argv, &cmd, &error)) {
        log_line_at(LogPriority::error, "%s", error.c_str());
        std::fputs(usage_text(), stderr);
        return 2;
    }
    if (cmd.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    if (cmd.version) {
        std::printf("imagecheckd %s\n", IMGCHK_VERSION);
        return 0;
    }
    return run(cmd);
}
