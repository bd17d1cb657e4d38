// The event-history calls of the trace facility: the guard and the append.
// The ring is opened on the first kept record, with the file and slot count
// of the settings; when it cannot be used that is said once on standard
// error, and from then on the guard answers "not kept" and nothing is stored.
// The ring stays mapped until the process ends, since trace calls may still
// arrive from other libraries' destructors.
#include <cstdio>
#include <mutex>
#include <string>

#include "history_ring.h"
#include "trace_config.h"

#pragma GCC visibility push(default)
#include "sdwrap_trace.h"
#pragma GCC visibility pop

namespace platform::trace {
namespace {

HistoryRing *history_ring() {
    static std::once_flag once;
    static HistoryRing *ring = nullptr;
    std::call_once(once, [] {
        const TraceConfig &config = trace_config();
        std::string error;
        ring = HistoryRing::open_for_append(config.history_file, config.history_records, &error).release();
        if (ring == nullptr) std::fprintf(stderr, "trace history: %s; recording nothing\n", error.c_str());
    });
    return ring;
}

}  // namespace
}  // namespace platform::trace

extern "C" {

int sdwrap_hist_event_subtype_check(uint32_t event_class, uint32_t level) {
    using namespace platform::trace;
    const TraceConfig &config = trace_config();
    if (!config.history_classes.contains(event_class) || !config.history_levels.contains(level)) return 1;
    return history_ring() != nullptr ? 0 : 1;
}

int sdwrap_hist_event(uint32_t event_class, uint32_t length, const void *record) {
    using namespace platform::trace;
    if (record == nullptr && length != 0) return -1;
    if (!trace_config().history_classes.contains(event_class)) return -1;
    HistoryRing *ring = history_ring();
    if (ring == nullptr) return -1;
    return ring->append(event_class, record, length) ? 0 : -1;
}

}  // extern "C"
