// The URI conversion's platform settings (storage_roots.cpp reads them).
#include "setting_keys.h"

namespace {
using platform::SettingType;
// The names must match those storage_roots() asks for. Defaults have to be absolute paths, since
// uri_to_path answers kUriRootUnusable for a relative root.
const platform::SettingKeys kUriKeys("uri", {
    {"uri.root.flash", SettingType::text, "/var/lib/vorlan/flash", 0, 0, "where flash: image URIs lead"},
    {"uri.root.bootflash", SettingType::text, "/var/lib/vorlan/bootflash", 0, 0, "where bootflash: image URIs lead"},
    {"uri.root.usb", SettingType::text, "/media/vorlan-usb", 0, 0, "where usb: image URIs lead"},
});
}  // namespace
