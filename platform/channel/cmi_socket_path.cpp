// Where the server's socket lives: its parent folder made when missing, and
// a socket file that no one listens on any more cleared before bind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmi_server_internal.h"

namespace cmi_internal {

sockaddr_un address_of(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    return address;
}

// Creates the socket's parent directory (one level) when it is missing.
bool make_parent_directory(const cmi_server *server, const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string parent = path.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        log_line(server, "cannot listen at %s: %s is not a directory", path.c_str(), parent.c_str());
        return false;
    }
    if (errno != ENOENT || (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)) {
        log_line(server, "cannot create directory %s: %s", parent.c_str(), std::strerror(errno));
        return false;
    }
    ::chmod(parent.c_str(), 0755);  // mkdir's mode is narrowed by the umask
    return true;
}

// Leaves the path free for bind: removes a socket file that no one listens
// on, refuses anything else.
bool clear_stale_socket(const cmi_server *server, const char *path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        log_line(server, "cannot examine %s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        log_line(server, "cannot listen at %s: a file that is not a socket is in the way (left as it is)", path);
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        log_line(server, "cannot create a socket: %s", std::strerror(errno));
        return false;
    }
    const sockaddr_un address = address_of(path);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    if (connected != 0 && error == ECONNREFUSED) {
        if (::unlink(path) == 0 || errno == ENOENT) return true;
        log_line(server, "cannot remove stale socket %s: %s", path, std::strerror(errno));
        return false;
    }
    log_line(server, "cannot listen at %s: another process is listening there", path);
    return false;
}

}  // namespace cmi_internal
