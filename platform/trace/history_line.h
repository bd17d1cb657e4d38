// Turns records of the event history into one line of text each, for the
// history command and for people reading it:
//
//   <sequence> <local date and time>.<microseconds> pid=<pid> class=0x<class> <payload>
//
// A payload that is a 32-bit host-order level word followed by a text with a
// single NUL at its end (what the MIB module records) is shown as
// "level=<N> <text>", the text's own final newline being the line's end;
// any other payload as "bytes=<N> <bytes>". Text and
// bytes are escaped (escaped_text.h) so that the line stays one printable
// line: \n \r \t, a doubled backslash, and \xHH for every other byte outside
// printable ASCII. A record cut to the slot size ends with " (cut from <N> bytes)".
// Local time follows TZ.
#ifndef PLATFORM_TRACE_HISTORY_LINE_H
#define PLATFORM_TRACE_HISTORY_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "history_ring.h"

namespace platform::trace {

// The level word of a module-style payload; nullopt for any other payload.
std::optional<uint32_t> module_record_level(const HistoryRecord &record);

// The line for `record`, without a newline.
std::string history_line(const HistoryRecord &record);

}  // namespace platform::trace

#endif
