// The trace facility's platform settings, read once per process from the
// platform settings file (platform_settings.h):
//
//   trace.history.file     path of the event-history file  (/run/vorlan/trace-history.ring)
//   trace.history.records  slots of a newly created file    (4096, 1..65536)
//   trace.history.classes  event classes that are recorded   (*)
//   trace.history.levels   levels that are recorded          (*)
//   trace.debug.levels     levels the debug print writes     (none)
//
// Number lists are comma-separated decimal or 0x-hex numbers, "*" or "none".
// A value that does not parse is reported on standard error and the default
// is used. Callable from any thread.
//
// The lists are kept as NumberTables, which the guards of every trace
// statement answer with a load and a bit test; the settings are read once
// per process, so the tables never change once trace_config() made them.
#ifndef PLATFORM_TRACE_TRACE_CONFIG_H
#define PLATFORM_TRACE_TRACE_CONFIG_H

#include <atomic>
#include <cstdint>
#include <string>

#include "number_table.h"
#include "platform_settings.h"

namespace platform::trace {

struct TraceConfig {
    std::string history_file;
    uint32_t history_records = 0;
    NumberTable history_classes;
    NumberTable history_levels;
    NumberTable debug_levels;
};

// Reads the settings (the settings file itself is read once per process).
TraceConfig trace_config_from_settings();

// The history file named by the settings, for tools that only read it.
std::string history_file_from_settings();

// trace_config_from_settings(), evaluated on first use and kept. Every trace
// statement asks for it, so the loaded pointer is read inline.
extern std::atomic<const TraceConfig *> trace_config_made;
const TraceConfig &make_trace_config();
inline const TraceConfig &trace_config() {
    if (const TraceConfig *made = trace_config_made.load(std::memory_order_acquire)) return *made;
    return make_trace_config();
}

}  // namespace platform::trace

#endif
