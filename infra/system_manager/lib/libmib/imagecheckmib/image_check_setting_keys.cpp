// The module's platform settings (the pending row store and the completions
// read them through vorlan_setting_int). Built into the platform's list of
// known keys, not into the module, so every process that reads the settings
// file knows them. The module keeps its own defaults and bounds
// (image_check_op_store.cpp, image_check_completions.h) for a platform
// without vorlan_setting_int; in a test build the platform's reader aborts
// when they differ from these.
#include "setting_keys.h"

namespace {
using platform::SettingType;
const platform::SettingKeys kModuleKeys("module", {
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
