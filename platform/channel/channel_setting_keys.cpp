// The request channel's platform settings (cmi_settings.h reads them).
#include "setting_keys.h"

namespace {
using platform::SettingType;
// Lists the channel's settings in one constant built during static initialisation, each row giving
// key, type, default as text, lower and upper bound, and a description. Only the integer rows
// carry a range; the others put 0, 0. The lower bound of channel.timeout_ms matters to the
// client's arithmetic: at 10 ms the reply allowance is 6 ms, which leaves the service 4, and a
// bound of 6 would leave nothing.
const platform::SettingKeys kChannelKeys("channel", {
    {"channel.socket", SettingType::text, "/run/vorlan/imagecheckd.sock", 0, 0,
     "where imagecheckd listens and the module connects"},
    {"channel.timeout_ms", SettingType::integer, "1000", 10, 60000, "bound of one request, connect to reply"},
    {"channel.probe_interval_ms", SettingType::integer, "5000", 10, 3600000,
     "after a timeout, the least time between probes while other requests fail at once"},
    {"channel.socket_mode", SettingType::file_mode, "0600", 0, 0, "mode of the socket file"},
    {"channel.socket_group", SettingType::text, "", 0, 0, "group of the socket file (none: the service's own)"},
    {"channel.peer_uids", SettingType::number_list, "none", 0, 0, "uids that may connect besides root and the service"},
    {"channel.peer_users", SettingType::text, "", 0, 0, "users that may connect besides root and the service"},
    {"channel.peer_groups", SettingType::text, "", 0, 0, "groups whose members may connect"},
    {"channel.transport", SettingType::text, "shm", 0, 0, "shm: a shared region per connection; socket: datagrams"},
    {"channel.spin_us", SettingType::integer, "50", 0, 1000,
     "with the shared region, the longest a side spins (µs) before it sleeps; 0: never"},
});
}  // namespace
