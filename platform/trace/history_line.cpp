/*
 * Builds a line from a fixed head (sequence, time, pid, class) and the payload in one of two
 * shapes. history_line lets module_record_level choose the shape, and subtracts the level word and
 * final NUL from the size only once that has accepted the payload. No state is kept between calls.
 */
#include "history_line.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "escaped_text.h"

namespace platform::trace {
namespace {

constexpr size_t kLevelBytes = sizeof(uint32_t);

std::string local_time(int64_t seconds, uint32_t nanoseconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm parts{};
    char date[64];
    // A time that can't be converted is shown as @ and the raw seconds, so the record still gets
    // its line.
    if (localtime_r(&when, &parts) == nullptr || strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &parts) == 0)
        std::snprintf(date, sizeof(date), "@%lld", static_cast<long long>(seconds));
    char out[96];
    // The remainder keeps the fraction at six digits: 1234567 ns prints as .001234.
    std::snprintf(out, sizeof(out), "%s.%06u", date, (nanoseconds % 1000000000u) / 1000u);
    return out;
}

}  // namespace

std::optional<uint32_t> module_record_level(const HistoryRecord &record) {
    const auto &payload = record.payload;
    if (payload.size() <= kLevelBytes || payload.back() != '\0') return std::nullopt;
    const void *first_nul = std::memchr(payload.data() + kLevelBytes, '\0', payload.size() - kLevelBytes);
    // The first NUL after the level word must be the last byte, so a text with a NUL inside is
    // shown as bytes. A level, "hi" and a NUL make 7 bytes, with the NUL at index 6.
    if (first_nul != payload.data() + payload.size() - 1) return std::nullopt;
    uint32_t level;
    std::memcpy(&level, payload.data(), sizeof(level));
    return level;
}

std::string history_line(const HistoryRecord &record) {
    char head[128];
    std::snprintf(head, sizeof(head), "%llu %s pid=%u class=0x%x ", static_cast<unsigned long long>(record.sequence),
                  local_time(record.time_sec, record.time_nsec).c_str(), record.pid, record.event_class);
    std::string line = head;
    const auto &payload = record.payload;
    if (const auto level = module_record_level(record)) {
        line += "level=" + std::to_string(*level) + " ";
        // The text's own final newline is this line's end; any other byte
        // that is not printable stays escaped.
        size_t text_length = payload.size() - kLevelBytes - 1;
        if (text_length > 0 && payload[kLevelBytes + text_length - 1] == '\n') --text_length;
        line += platform::escape_bytes(payload.data() + kLevelBytes, text_length);
    } else {
        line += "bytes=" + std::to_string(payload.size());
        if (!payload.empty()) line += " " + platform::escape_bytes(payload.data(), payload.size());
    }
    if (record.full_length > payload.size()) line += " (cut from " + std::to_string(record.full_length) + " bytes)";
    return line;
}

}  // namespace platform::trace
