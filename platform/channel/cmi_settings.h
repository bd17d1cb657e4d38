/*
 * Platform settings of the request channel, read through the platform's
 * settings file (once per process) and shared by the client and the server
 * side so that both default to the same socket.
 *
 * The keys, their defaults and bounds are declared in
 * channel_setting_keys.cpp; each reader takes them from there.
 *
 * Thread-safe; any platform code may call these.
 */
#ifndef PLATFORM_CHANNEL_CMI_SETTINGS_H
#define PLATFORM_CHANNEL_CMI_SETTINGS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform_settings.h"

namespace cmi {

inline const std::string &socket_path_setting() {
    static const std::string path = platform::setting_text("channel.socket");
    return path;
}

inline int timeout_ms_setting() {
    static const int timeout = static_cast<int>(platform::setting_int("channel.timeout_ms"));
    return timeout;
}

inline int probe_interval_ms_setting() {
    static const int interval = static_cast<int>(platform::setting_int("channel.probe_interval_ms"));
    return interval;
}

inline uint64_t spin_ns_setting() {
    static const uint64_t spin = static_cast<uint64_t>(platform::setting_int("channel.spin_us")) * 1000u;
    return spin;
}

inline unsigned socket_mode_setting() { return platform::setting_mode("channel.socket_mode"); }

inline bool peer_uid_allowed_by_setting(uint32_t uid) {
    return platform::setting_number_set("channel.peer_uids").contains(uid);
}

enum class Transport { kShm, kSocket };

inline Transport transport_setting() {
    static const Transport transport = [] {
        const std::string value = platform::setting_text("channel.transport");
        if (value == "shm") return Transport::kShm;
        if (value == "socket") return Transport::kSocket;
        std::fprintf(stderr, "platform settings: %s: channel.transport = %s is neither shm nor socket; using shm\n",
                     platform::setting_location("channel.transport").c_str(), value.c_str());
        return Transport::kShm;
    }();
    return transport;
}

inline std::string socket_group_setting() { return platform::setting_text("channel.socket_group"); }
inline std::string peer_users_setting() { return platform::setting_text("channel.peer_users"); }
inline std::string peer_groups_setting() { return platform::setting_text("channel.peer_groups"); }

}  // namespace cmi

#endif
