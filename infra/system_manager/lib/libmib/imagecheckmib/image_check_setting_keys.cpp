// The module's platform settings, declared once: the module takes its
// defaults and bounds from these rows (image_check_platform_options.cpp) and
// hands them to vorlan_setting_int, or keeps the defaults on a platform
// without that call; the platform lists the same rows among its known keys
// (image_check_setting_registration.cpp), so every process that reads the
// settings file knows them.
#include "image_check_setting_keys.h"

#include <array>

namespace {
using platform::SettingType;
// (A row not activated is kept about 5 minutes, as RFC 2579 suggests.)
constexpr auto kModuleKeys = std::to_array<platform::SettingSpec>({
    {"module.pending_rows.max", SettingType::integer, "4096", 1, 1000000,
     "most rows held while being created, or after an activation or a destroy"},
    {"module.pending_rows.max_age_s", SettingType::integer, "300", 1, 86400,
     "seconds a row not activated (or destroyed) is kept"},
    {"module.notifications.enabled", SettingType::integer, "1", 0, 1,
     "1: a check activated through the agent sends vorlanImageCheckCompleted when it ends; 0: nothing is followed"},
    {"module.notifications.interval_ms", SettingType::integer, "1000", 100, 60000,
     "milliseconds between the agent's questions about the checks it follows"},
});
}  // namespace

std::span<const platform::SettingSpec> image_check_setting_keys() { return kModuleKeys; }
