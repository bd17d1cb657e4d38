/*
 * Platform settings of the request channel, read through the platform's
 * settings file (once per process) and shared by the client and the server
 * side so that both default to the same socket:
 *
 *   channel.socket       path of the service's socket   /run/vorlan/imagecheckd.sock
 *   channel.timeout_ms   bound of one client call, ms   1000 (10..60000)
 *   channel.probe_interval_ms  after a timeout, least time between probe
 *                        calls while other calls fail at once, ms   5000 (10..3600000)
 *   channel.socket_mode  mode of the socket file        0600 (octal, 0..0777)
 *   channel.socket_group group of the socket file       none (the service's own group)
 *   channel.peer_uids    uids accepted besides 0 and the service's own euid  none
 *   channel.peer_users   user names accepted likewise   none
 *   channel.peer_groups  group names or numbers whose members are accepted  none
 *   channel.transport    how a client's calls travel: shm (a shared region
 *                        per connection, the socket for set-up and as the
 *                        fallback) or socket                             shm
 *   channel.spin_us      with a shared region, the longest a side spins
 *                        for its peer awake on another processor before it
 *                        sleeps on the futex, µs; 0: never    50 (0..1000)
 *
 * The keys are declared in channel_setting_keys.cpp.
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

constexpr const char *kDefaultSocketPath = "/run/vorlan/imagecheckd.sock";
constexpr int64_t kDefaultTimeoutMs = 1000;
constexpr int64_t kMinTimeoutMs = 10;
constexpr int64_t kMaxTimeoutMs = 60000;
constexpr unsigned kDefaultSocketMode = 0600;
constexpr int64_t kDefaultProbeIntervalMs = 5000;
constexpr int64_t kMinProbeIntervalMs = 10;
constexpr int64_t kMaxProbeIntervalMs = 3600000;
constexpr int64_t kDefaultSpinUs = 50;
constexpr int64_t kMaxSpinUs = 1000;

inline const std::string &socket_path_setting() {
    static const std::string path = platform::setting_or("channel.socket", kDefaultSocketPath);
    return path;
}

inline int timeout_ms_setting() {
    static const int timeout =
        static_cast<int>(platform::setting_int("channel.timeout_ms", kDefaultTimeoutMs, kMinTimeoutMs, kMaxTimeoutMs));
    return timeout;
}

inline int probe_interval_ms_setting() {
    static const int interval = static_cast<int>(platform::setting_int(
        "channel.probe_interval_ms", kDefaultProbeIntervalMs, kMinProbeIntervalMs, kMaxProbeIntervalMs));
    return interval;
}

inline uint64_t spin_ns_setting() {
    static const uint64_t spin =
        static_cast<uint64_t>(platform::setting_int("channel.spin_us", kDefaultSpinUs, 0, kMaxSpinUs)) * 1000u;
    return spin;
}

inline unsigned socket_mode_setting() { return platform::setting_mode("channel.socket_mode", kDefaultSocketMode); }

inline bool peer_uid_allowed_by_setting(uint32_t uid) {
    return platform::setting_number_set("channel.peer_uids", "none").contains(uid);
}

enum class Transport { kShm, kSocket };

inline Transport transport_setting() {
    static const Transport transport = [] {
        const std::string value = platform::setting_or("channel.transport", "shm");
        if (value == "shm") return Transport::kShm;
        if (value == "socket") return Transport::kSocket;
        std::fprintf(stderr, "platform settings: %s: channel.transport = %s is neither shm nor socket; using shm\n",
                     platform::setting_location("channel.transport").c_str(), value.c_str());
        return Transport::kShm;
    }();
    return transport;
}

inline std::string socket_group_setting() { return platform::setting_or("channel.socket_group", ""); }
inline std::string peer_users_setting() { return platform::setting_or("channel.peer_users", ""); }
inline std::string peer_groups_setting() { return platform::setting_or("channel.peer_groups", ""); }

}  // namespace cmi

#endif
