#include "trace_config.h"

#include "history_file_format.h"

namespace platform::trace {

std::string history_file_from_settings() { return setting_or("trace.history.file", kDefaultHistoryFile); }

TraceConfig trace_config_from_settings() {
    TraceConfig config;
    config.history_file = history_file_from_settings();
    config.history_records = static_cast<uint32_t>(
        setting_int("trace.history.records", kDefaultHistoryRecords, kHistoryMinSlots, kHistoryMaxSlots));
    config.history_classes = setting_number_set("trace.history.classes", "*");
    config.history_levels = setting_number_set("trace.history.levels", "*");
    config.debug_levels = setting_number_set("trace.debug.levels", "none");
    return config;
}

const TraceConfig &trace_config() {
    // Never destroyed: trace calls may come from other libraries' destructors at exit.
    static const TraceConfig *config = new TraceConfig(trace_config_from_settings());
    return *config;
}

}  // namespace platform::trace
