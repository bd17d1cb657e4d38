// Who may connect to the server: uid 0, the service's own uid, and the
// users and groups the settings (or the server's options) name.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmi_server_internal.h"
#include "cmi_settings.h"

namespace cmi_internal {

namespace {

// Decides whether a connected peer is admitted, and turns configured name lists into the numeric
// ids such a decision compares. resolve_peers splits a list, has lookup_id resolve each item and
// fills the caller's array, returning how many entries are valid. peer_allowed takes the peer's
// credentials from the kernel and tests them against the id arrays and counts held in the server,
// which it only reads. Any failure to learn a credential or group counts as no match.
bool in_list(const uint32_t *ids, unsigned count, uint32_t id) {
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] == id) return true;
    }
    return false;
}

// Whether the peer's primary or one of its supplementary groups is listed.
bool peer_in_groups(const cmi_server *server, int fd, gid_t primary) {
    if (server->peer_gid_count == 0) return false;
    if (in_list(server->peer_gids, server->peer_gid_count, primary)) return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    // The kernel sets len to the bytes it filled, hence the division below. With more than 256
    // supplementary groups the call fails with ERANGE, and the peer counts as unlisted.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    for (size_t i = 0; i < len / sizeof(gid_t); ++i) {
        if (in_list(server->peer_gids, server->peer_gid_count, groups[i])) return true;
    }
    return false;
}

}  // namespace

// Resolves a user or group given by name or by decimal number.
bool lookup_id(const std::string &name, bool group, uint32_t *id) {
    // Ten digits hold the largest 32-bit id, 4294967295, and cannot overflow strtoull; 9999999999
    // gets this far and is refused by the range check. A longer digit string is looked up as a
    // name.
    if (!name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long value = std::strtoull(name.c_str(), nullptr, 10);
        if (value > 0xffffffffull) return false;
        *id = static_cast<uint32_t>(value);
        return true;
    }
    // The entry's strings live in `buffer`; a larger one is tried on ERANGE.
    for (size_t size = 16384; size <= (1u << 20); size *= 4) {
        // Four sizes are tried: 16 KiB, 64 KiB, 256 KiB and 1 MiB.
        std::vector<char> buffer(size);
        int error;
        if (group) {
            struct group entry {};
            struct group *found = nullptr;
            error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == 0 && found != nullptr) *id = found->gr_gid;
            // No error with a null result means that no such entry exists, so a larger buffer
            // would not help.
            if (error == 0) return found != nullptr;
        } else {
            struct passwd entry {};
            struct passwd *found = nullptr;
            error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == 0 && found != nullptr) *id = found->pw_uid;
            if (error == 0) return found != nullptr;
        }
        if (error != ERANGE) return false;
    }
    return false;
}

// Fills `ids` from a comma-separated list of names or numbers, at most
// CMI_SERVER_MAX_NAMED_PEERS; names that do not resolve are logged and left out.
unsigned resolve_peers(const cmi_server *server, const char *setting, std::string_view list, bool group,
                       uint32_t *ids) {
    unsigned count = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // The list advances before the item is examined, so each continue below still makes
        // progress: "adm, ,7" gives "adm", a blank that is skipped, then "7".
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) continue;
        const std::string name(item.substr(0, 255));
        uint32_t id = 0;
        if (!lookup_id(name, group, &id)) {
            log_line(server, "%s: no %s named %s on this system; left out", setting, group ? "group" : "user",
                     name.c_str());
            continue;
        }
        // Tested after the lookup, so unresolved names use up no slot, while duplicates take one
        // each.
        if (count == CMI_SERVER_MAX_NAMED_PEERS) {
            log_line(server, "%s: more than %d entries; %s and the rest left out", setting,
                     static_cast<int>(CMI_SERVER_MAX_NAMED_PEERS), name.c_str());
            break;
        }
        ids[count++] = id;
    }
    return count;
}


bool peer_allowed(const cmi_server *server, int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // These are the credentials recorded when the connection was made; a later change of the
    // peer's uid does not show here.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        log_line(server, "refused a client: its credentials are unknown (%s)", std::strerror(errno));
        return false;
    }
    // The group test comes last because it may need another system call.
    if (peer.uid == 0 || peer.uid == ::geteuid() || cmi::peer_uid_allowed_by_setting(peer.uid) ||
        in_list(server->peer_uids, server->peer_uid_count, peer.uid) || peer_in_groups(server, fd, peer.gid))
        return true;
    log_line(server,
             "refused client pid %ld uid %lu gid %lu: only uid 0, uid %lu and the peers of channel.peer_uids, "
             "channel.peer_users and channel.peer_groups may connect",
             static_cast<long>(peer.pid), static_cast<unsigned long>(peer.uid), static_cast<unsigned long>(peer.gid),
             static_cast<unsigned long>(::geteuid()));
    return false;
}

}  // namespace cmi_internal
