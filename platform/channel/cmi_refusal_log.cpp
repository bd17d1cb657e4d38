// The bound on the lines a server logs about one client's refused requests:
// CMI_SERVER_REFUSAL_LINES per connection, whatever refused them (the
// channel's own checks on either transport, or the service). Past the bound
// refusals are only counted; the count is logged once, when the connection
// is closed. The counts are kept by descriptor under a lock, since the
// threads serving shared regions refuse requests too.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "cmi_server.h"
#include "cmi_server_internal.h"

namespace cmi_internal {
namespace {

struct Counts {
    unsigned logged = 0;
    unsigned long long unlogged = 0;
};

struct RefusalLog {
    std::mutex mutex;
    std::map<int, Counts> by_fd;
};

RefusalLog *refusal_log_of(const cmi_server *server) { return static_cast<RefusalLog *>(server->refusals); }

}  // namespace

void refusal_log_open(cmi_server *server) {
    if (server->refusals == nullptr) server->refusals = new RefusalLog;
}

void refusal_log_close(cmi_server *server) {
    delete refusal_log_of(server);
    server->refusals = nullptr;
}

void refusal_log_forget(cmi_server *server, int fd) {
    RefusalLog *log = refusal_log_of(server);
    if (log == nullptr) return;
    unsigned long long unlogged = 0;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        const auto it = log->by_fd.find(fd);
        if (it == log->by_fd.end()) return;
        unlogged = it->second.unlogged;
        log->by_fd.erase(it);
    }
    if (unlogged > 0) log_line(server, "client fd %d closed: %llu further refusal(s) of it not logged", fd, unlogged);
}

void log_refusal(const cmi_server *server, int fd, const char *format, ...) {
    const int verdict = cmi_server_count_refusal(server, fd);
    if (verdict == CMI_REFUSAL_UNLOGGED) return;
    char line[448];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_line(server, "%s%s", line, verdict == CMI_REFUSAL_LOG_LAST ? kRefusalLastSuffix : "");
}

}  // namespace cmi_internal

extern "C" int cmi_server_count_refusal(const cmi_server *server, int fd) {
    cmi_internal::RefusalLog *log = cmi_internal::refusal_log_of(server);
    if (log == nullptr) return CMI_REFUSAL_LOG;  // a server that was never opened keeps no counts
    std::lock_guard<std::mutex> lock(log->mutex);
    cmi_internal::Counts &counts = log->by_fd[fd];
    if (counts.logged >= CMI_SERVER_REFUSAL_LINES) {
        ++counts.unlogged;
        return CMI_REFUSAL_UNLOGGED;
    }
    ++counts.logged;
    return counts.logged == CMI_SERVER_REFUSAL_LINES ? CMI_REFUSAL_LOG_LAST : CMI_REFUSAL_LOG;
}
