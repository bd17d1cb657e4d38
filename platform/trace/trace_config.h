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
#ifndef PLATFORM_TRACE_TRACE_CONFIG_H
#define PLATFORM_TRACE_TRACE_CONFIG_H

#include <cstdint>
#include <string>

#include "platform_settings.h"

namespace platform::trace {

constexpr const char *kDefaultHistoryFile = "/run/vorlan/trace-history.ring";
constexpr uint32_t kDefaultHistoryRecords = 4096;

struct TraceConfig {
    std::string history_file;
    uint32_t history_records = kDefaultHistoryRecords;
    NumberSet history_classes;
    NumberSet history_levels;
    NumberSet debug_levels;
};

// Reads the settings (the settings file itself is read once per process).
TraceConfig trace_config_from_settings();

// The history file named by the settings, for tools that only read it.
std::string history_file_from_settings();

// trace_config_from_settings(), evaluated on first use and kept.
const TraceConfig &trace_config();

}  // namespace platform::trace

#endif
