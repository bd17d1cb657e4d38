// The event-history calls of the trace facility: the guard and the appends.
// The ring is opened on the first kept record, with the file and slot count
// of the settings; when it cannot be used, at the start or later (its path
// became unusable), that is said once on standard error, and from then on
// the guard answers "not kept" and nothing is stored.
// The ring is closed when this library is unloaded (a dlmod unload of the
// module that pulled it in, or the end of the process). The loader runs the
// destructors of the libraries that depend on this one first, so no trace
// call of theirs can come after; a later call finds no ring and keeps
// nothing.
#include <atomic>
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

std::once_flag ring_once;
HistoryRing *ring = nullptr;
// Set once the one-time open has run; read first, so that a trace call after
// the open costs one load (std::call_once costs thread-local stores each time).
std::atomic<bool> ring_opened{false};
// The ring once it is open (null before, when it could not be opened, and
// after the close): with the settings' tables, all that the guards and the
// record of a trace statement read on their common path.
std::atomic<HistoryRing *> open_ring{nullptr};

HistoryRing *history_ring() {
    if (ring_opened.load(std::memory_order_acquire)) return ring;
    std::call_once(ring_once, [] {
        const TraceConfig &config = trace_config();
        std::string error;
        ring = HistoryRing::open_for_append(config.history_file, config.history_records, &error).release();
        if (ring == nullptr) std::fprintf(stderr, "trace history: %s; recording nothing\n", error.c_str());
        open_ring.store(ring, std::memory_order_release);
        ring_opened.store(true, std::memory_order_release);
    });
    return ring;
}

__attribute__((destructor)) void close_history_ring() {
    // Make sure the one-time open has run, so that it cannot run after this.
    std::call_once(ring_once, [] {});
    open_ring.store(nullptr, std::memory_order_release);
    HistoryRing *closing = ring;
    ring = nullptr;
    delete closing;
}

// The guard and the record before the settings are read or the ring is
// open, or when it could not be opened: the same answers, the long way.
__attribute__((noinline)) int subtype_check_first(uint32_t event_class, uint32_t level) {
    const TraceConfig &config = trace_config();
    if (!config.history_classes.contains(event_class) || !config.history_levels.contains(level)) return 1;
    const HistoryRing *opened = history_ring();
    return opened != nullptr && opened->usable() ? 0 : 1;
}

__attribute__((noinline)) int vformat_first(uint32_t event_class, uint32_t level, const char *format, va_list args) {
    if (format == nullptr || !trace_config().history_classes.contains(event_class)) return -1;
    HistoryRing *opened = history_ring();
    if (opened == nullptr) return -1;
    return opened->append_formatted(event_class, level, format, args) ? 0 : -1;
}

}  // namespace
}  // namespace platform::trace

extern "C" {

int sdwrap_hist_event_subtype_check(uint32_t event_class, uint32_t level) {
    using namespace platform::trace;
    const TraceConfig *config = trace_config_made.load(std::memory_order_acquire);
    const HistoryRing *opened = open_ring.load(std::memory_order_acquire);
    if (config == nullptr || opened == nullptr) [[unlikely]]
        return subtype_check_first(event_class, level);
    return config->history_classes.contains(event_class) && config->history_levels.contains(level) &&
                   opened->usable()
               ? 0
               : 1;
}

int sdwrap_hist_event(uint32_t event_class, uint32_t length, const void *record) {
    using namespace platform::trace;
    if (record == nullptr && length != 0) return -1;
    if (!trace_config().history_classes.contains(event_class)) return -1;
    HistoryRing *ring = history_ring();
    if (ring == nullptr) return -1;
    return ring->append(event_class, record, length) ? 0 : -1;
}

int sdwrap_hist_event_vformat(uint32_t event_class, uint32_t level, const char *format, va_list args) {
    using namespace platform::trace;
    const TraceConfig *config = trace_config_made.load(std::memory_order_acquire);
    HistoryRing *opened = open_ring.load(std::memory_order_acquire);
    if (config == nullptr || opened == nullptr || format == nullptr) [[unlikely]]
        return vformat_first(event_class, level, format, args);
    if (!config->history_classes.contains(event_class)) return -1;
    return opened->append_formatted(event_class, level, format, args) ? 0 : -1;
}

}  // extern "C"
