// The module's settings among the platform's known keys: built into the
// platform (platform_setting_keys), not into the module.
#include "image_check_setting_keys.h"

namespace {
const platform::SettingKeys kModuleKeys("module", image_check_setting_keys());
}  // namespace
