// Text output of the command: the findings table, a check's report, the list
// of checks. Table cells are wrapped at blanks (and long words cut) to fit `width`
// columns, counted as the terminal shows them (utf8_text.h); agent text is
// made printable (valid UTF-8 kept, control characters and bytes that are
// not UTF-8 become '?'), so an agent cannot send control sequences to the
// terminal. Pure functions; the command flows call them.
#ifndef TOOLS_IMAGECHECK_TEXT_FORMAT_H
#define TOOLS_IMAGECHECK_TEXT_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check_report.h"

namespace imagecheck {

constexpr size_t kMinWidth = 60;
constexpr size_t kDefaultWidth = 100;

// `text` with tabs and line ends as blanks, other control characters (C0, DEL,
// C1) and bytes that are not valid UTF-8 as '?'.
std::string printable(std::string_view text);

// Lines of at most `width` (>= 1) columns: words are kept whole where they
// fit, runs of blanks fold into one, and an empty text gives one empty line.
std::vector<std::string> wrap_text(std::string_view text, size_t width);

// FEATURE, CAPABILITY, REQUIREMENT, DESCRIPTION; lines of at most `width`
// characters (at least kMinWidth is used). No findings: an empty string.
std::string findings_table(const std::vector<Finding> &findings, size_t width);

// A time of a check in ISO 8601 UTC (date_and_time.h), "-" when it has none.
std::string time_cell(const std::optional<int64_t> &utc_ms);

// Index, image, status in words, the summary's times and counts when the
// agent serves them, and the findings table.
std::string report_text(const CheckReport &report, size_t width);

// INDEX, STATUS, STARTED, ENDED, STRICT, LOOSE, IMAGE; "-" for what the
// agent does not tell (no end time while in progress, nothing from an agent
// without the summary table); one line when the agent lists no check. Image
// paths are never wrapped, so they can be copied whole.
std::string list_text(const std::vector<ListedCheck> &checks);

}  // namespace imagecheck

#endif
