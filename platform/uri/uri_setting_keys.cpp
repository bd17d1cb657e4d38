// The URI conversion's platform settings (uriutil.cpp reads them).
#include "setting_keys.h"

namespace {
const platform::SettingKeys kUriKeys("uri", {"uri.root.flash", "uri.root.bootflash", "uri.root.usb"});
}  // namespace
