// What the command knows of a check, as plain records: what the agent lists
// (index, status, image path, the summary's times and counts) and the
// findings of the results table. Filled
// by agent_checks, printed by text_format and json_format. Text fields hold
// the agent's octets unchanged; the formatters make them safe to print.
#ifndef TOOLS_IMAGECHECK_CHECK_REPORT_H
#define TOOLS_IMAGECHECK_CHECK_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagecheck {

struct Finding {
    uint32_t feature_index = 0;
    uint32_t cap_index = 0;
    std::string feature_name;
    std::string cap_text;
    long requirement = 0;  // strict 1, loose 2, none 3
    std::string description;
};

// The summary columns of a check (the summary table beside the operation
// table). An agent whose module has no summary table leaves `read` false and
// every field empty; so does a row the agent no longer has.
struct CheckSummary {
    bool read = false;
    std::optional<int64_t> start_ms;  // UTC, ms since the epoch
    std::optional<int64_t> end_ms;    // nullopt while in progress
    uint32_t strict = 0;              // findings with requirement strict
    uint32_t loose = 0;               // ... loose
    std::string reason;               // a failed check's reason; empty otherwise
};

struct CheckReport {
    uint32_t index = 0;
    std::string uri;         // as written; empty when the command did not write it
    std::string image_path;  // vorlanImageCheckImageName as read back
    long status = 0;         // vorlanImageCheckStatus
    std::string address;     // the agent's address the command read it from; empty when not known
    std::vector<Finding> findings;
    CheckSummary summary;
};

struct ListedCheck {
    uint32_t index = 0;
    long status = 0;
    std::string image_path;
    CheckSummary summary;  // without `reason`, which a listing does not read
};

}  // namespace imagecheck

#endif
