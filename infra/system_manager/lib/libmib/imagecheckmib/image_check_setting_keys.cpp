// The module's platform settings (the pending row store reads them through
// vorlan_setting_int). Built into the platform's list of known keys, not into
// the module, so every process that reads the settings file knows them.
#include "setting_keys.h"

namespace {
const platform::SettingKeys kModuleKeys("module", {"module.pending_rows.max", "module.pending_rows.max_age_s"});
}  // namespace
