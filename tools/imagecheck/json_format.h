// JSON output of the command, written by nlohmann-json: a check's report,
// its findings, the list of checks, a failure. Text the agent sent is kept
// where it is valid UTF-8; an invalid byte becomes U+FFFD, and every control
// character (C0, DEL and the C1 controls U+0080..U+009F, which a terminal
// may act on) is written as a \u escape, so the output is one line of
// printable text. Pure functions; the command flows and fleet reports call
// them.
#ifndef TOOLS_IMAGECHECK_JSON_FORMAT_H
#define TOOLS_IMAGECHECK_JSON_FORMAT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check_report.h"

namespace imagecheck {

// Objects keep their members in the order written.
using Json = nlohmann::ordered_json;

// `value` as one line of JSON, escaped as above.
std::string json_text(const Json &value);

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

// A time of a check as ISO 8601 UTC text (date_and_time.h), null when it has none.
Json time_value(const std::optional<int64_t> &utc_ms);

// The values the texts above are made of. A report and a listed check carry
// the summary: startTime, endTime (null while in progress), strictCount,
// looseCount and, for a report, failureReason (null unless failed); all null
// when the agent serves no summary table.
Json report_value(const CheckReport &report);
Json findings_value(const std::vector<Finding> &findings);

std::string report_json(const CheckReport &report);
// The findings as a JSON array, each as in report_json.
std::string findings_json(const std::vector<Finding> &findings);
std::string list_json(const std::vector<ListedCheck> &checks);

// {"error":"..."}: what a command that failed prints with --json.
std::string failure_json(std::string_view error);

}  // namespace imagecheck

#endif
