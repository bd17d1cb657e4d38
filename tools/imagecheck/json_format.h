// JSON output of the command: one object per run, on one line. Strings are
// escaped per RFC 8259; the agent's octets that are not valid UTF-8 become
// U+FFFD, so the output always parses. Pure functions; the command flows
// call them.
//
// A check:  {"index":3,"uri":"flash:images/a.img","imagePath":"/...","status":"incompatible",
//            "statusValue":3,"findings":[{"featureIndex":1002,"featureName":"bgp","capIndex":3,
//            "capText":"flowspec","requirement":"strict","requirementValue":1,"description":"..."}]}
//           ("uri" is null when the command did not write the name, as for show)
// The list: {"checks":[{"index":3,"status":"compatible","statusValue":2,"imagePath":"/..."}]}
#ifndef TOOLS_IMAGECHECK_JSON_FORMAT_H
#define TOOLS_IMAGECHECK_JSON_FORMAT_H

#include <string>
#include <string_view>
#include <vector>

#include "check_report.h"

namespace imagecheck {

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

std::string report_json(const CheckReport &report);
// The findings as a JSON array, each as in report_json.
std::string findings_json(const std::vector<Finding> &findings);
std::string list_json(const std::vector<ListedCheck> &checks);

// {"error":"..."}: what a command that failed prints with --json.
std::string failure_json(std::string_view error);

}  // namespace imagecheck

#endif
