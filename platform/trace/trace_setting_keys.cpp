// The trace facility's platform settings (trace_config.cpp reads them).
#include "setting_keys.h"

namespace {
const platform::SettingKeys kTraceKeys("trace", {
    "trace.history.file",
    "trace.history.records",
    "trace.history.classes",
    "trace.history.levels",
    "trace.debug.levels",
});
}  // namespace
