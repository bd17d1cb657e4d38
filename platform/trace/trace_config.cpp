#include "trace_config.h"

#include <atomic>
#include <mutex>

namespace platform::trace {

std::string history_file_from_settings() { return setting_text("trace.history.file"); }

TraceConfig trace_config_from_settings() {
    TraceConfig config;
    config.history_file = history_file_from_settings();
    config.history_records = static_cast<uint32_t>(setting_int("trace.history.records"));
    config.history_classes = NumberTable(setting_number_set("trace.history.classes"));
    config.history_levels = NumberTable(setting_number_set("trace.history.levels"));
    config.debug_levels = NumberTable(setting_number_set("trace.debug.levels"));
    return config;
}

namespace {

// Made on first use and released when this library is unloaded, by an ELF
// destructor rather than a C++ static destructor: the loader runs the
// destructors of the libraries that call the trace facility before this one,
// whereas C++ static destructors run at exit before any library destructor.
std::once_flag config_once;

__attribute__((destructor)) void release_trace_config() {
    std::call_once(config_once, [] {});
    delete trace_config_made.exchange(nullptr);
}

}  // namespace

std::atomic<const TraceConfig *> trace_config_made{nullptr};

const TraceConfig &make_trace_config() {
    std::call_once(config_once, [] {
        trace_config_made.store(new TraceConfig(trace_config_from_settings()), std::memory_order_release);
    });
    return *trace_config_made.load(std::memory_order_acquire);
}

}  // namespace platform::trace
