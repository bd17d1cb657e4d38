// The request channel's platform settings (cmi_settings.h reads them).
#include "setting_keys.h"

namespace {
const platform::SettingKeys kChannelKeys("channel", {
    "channel.socket",
    "channel.timeout_ms",
    "channel.probe_interval_ms",
    "channel.socket_mode",
    "channel.socket_group",
    "channel.peer_uids",
    "channel.peer_users",
    "channel.peer_groups",
    "channel.transport",
    "channel.spin_us",
});
}  // namespace
