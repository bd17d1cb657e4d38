// JSON output; see json_format.h.
#include "json_format.h"

#include <cstdio>

#include "date_and_time.h"
#include "mib_objects.h"

namespace imagecheck {

// Builds nlohmann ordered_json values from reports, findings and listings, and turns them into
// text in a single place: the functions that return text all end in json_text, which dumps the
// value and then escapes the control characters the library leaves raw. The functions that return
// Json exist so that one value can be nested in another, as findings_value is in report_value.
// Nothing is shared between calls, so they can be made in any order.
Json time_value(const std::optional<int64_t> &utc_ms) {
    return utc_ms ? Json(iso8601_utc(*utc_ms)) : Json(nullptr);
}

namespace {

// The summary's members, null when the agent serves no summary table.
void add_summary(const CheckSummary &m, bool with_reason, Json *out) {
    // Without a summary table the counts hold no reading, so they are written as null and cannot
    // be mistaken for a real 0. The times need no such test: their optionals already turn into
    // null.
    const auto read_or_null = [&](const Json &value) { return m.read ? value : Json(nullptr); };
    (*out)["startTime"] = time_value(m.start_ms);
    (*out)["endTime"] = time_value(m.end_ms);
    (*out)["strictCount"] = read_or_null(m.strict);
    (*out)["looseCount"] = read_or_null(m.loose);
    if (with_reason) (*out)["failureReason"] = m.reason.empty() ? Json(nullptr) : Json(m.reason);
}

}  // namespace

std::string json_text(const Json &value) {
    // nlohmann escapes C0 controls and writes U+FFFD for invalid UTF-8; DEL
    // and the C1 controls it leaves raw. Its output is valid UTF-8, so a
    // 0xc2 byte always leads a character and 0x7f is always DEL.
    const std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // The last byte has no successor; 0 lies outside 0x80..0x9f, so it cannot complete a C1
        // match.
        const unsigned char next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
        if (c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\u%04x", c == 0x7f ? 0x7fu : static_cast<unsigned>(next));
            out += hex;
            // The continuation byte is already part of the escape; copied on its own it would make
            // the output invalid UTF-8.
            if (c == 0xc2) ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string json_string(std::string_view text) { return json_text(Json(std::string(text))); }

Json findings_value(const std::vector<Finding> &list) {
    Json findings = Json::array();
    for (const Finding &f : list) {
        Json one = Json::object();
        one["featureIndex"] = f.feature_index;
        one["featureName"] = f.feature_name;
        one["capIndex"] = f.cap_index;
        one["capText"] = f.cap_text;
        one["requirement"] = requirement_name(f.requirement);
        // The number is kept beside the name, so a reader can still use a value that
        // requirement_name only gives as unknown(n).
        one["requirementValue"] = f.requirement;
        one["description"] = f.description;
        findings.push_back(std::move(one));
    }
    return findings;
}

Json report_value(const CheckReport &r) {
    Json out = Json::object();
    out["index"] = r.index;
    out["uri"] = r.uri.empty() ? Json(nullptr) : Json(r.uri);
    out["imagePath"] = r.image_path;
    out["address"] = r.address.empty() ? Json(nullptr) : Json(r.address);
    out["status"] = status_name(r.status);
    out["statusValue"] = r.status;
    add_summary(r.summary, true, &out);
    out["findings"] = findings_value(r.findings);
    return out;
}

std::string findings_json(const std::vector<Finding> &list) { return json_text(findings_value(list)); }

std::string report_json(const CheckReport &r) { return json_text(report_value(r)); }

std::string list_json(const std::vector<ListedCheck> &checks) {
    Json items = Json::array();
    for (const ListedCheck &c : checks) {
        Json one = Json::object();
        one["index"] = c.index;
        one["status"] = status_name(c.status);
        one["statusValue"] = c.status;
        one["imagePath"] = c.image_path;
        add_summary(c.summary, false, &one);
        items.push_back(std::move(one));
    }
    Json out = Json::object();
    out["checks"] = std::move(items);
    return json_text(out);
}

std::string failure_json(std::string_view error) {
    Json out = Json::object();
    out["error"] = std::string(error);
    return json_text(out);
}

}  // namespace imagecheck
