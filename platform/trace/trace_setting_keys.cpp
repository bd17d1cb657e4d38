// The trace facility's platform settings (trace_config.cpp reads them).
#include "history_file_format.h"
#include "setting_keys.h"

namespace {
using platform::SettingType;
// Names and types must match the setting_* calls in trace_config.cpp. The two numbers are the
// range of an integer setting, here the slot limits. With the defaults, the history keeps all
// classes and levels while the debug print writes nothing.
const platform::SettingKeys kTraceKeys("trace", {
    {"trace.history.file", SettingType::text, "/run/vorlan/trace-history.ring", 0, 0,
     "the event-history ring (not a log: rotation leaves it alone)"},
    {"trace.history.records", SettingType::integer, "4096", platform::trace::kHistoryMinSlots,
     platform::trace::kHistoryMaxSlots, "slots of a newly created history"},
    {"trace.history.classes", SettingType::number_list, "*", 0, 0, "event classes kept in the history"},
    {"trace.history.levels", SettingType::number_list, "*", 0, 0, "levels kept in the history"},
    {"trace.debug.levels", SettingType::number_list, "none", 0, 0, "levels printed on standard error"},
});
}  // namespace
