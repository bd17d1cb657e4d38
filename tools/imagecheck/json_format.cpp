// JSON output; see json_format.h.
#include "json_format.h"

#include <cstdio>

#include "mib_objects.h"

namespace imagecheck {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0. Overlong
// forms, surrogates and code points above U+10FFFF are not valid.
size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) length = 2, code = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3, code = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4, code = lead & 0x07;
    else return 0;
    if (s.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
    if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return length;
}

std::string field(const char *name, const std::string &json_value) {
    return "\"" + std::string(name) + "\":" + json_value;
}

std::string number(unsigned long long value) { return std::to_string(value); }
std::string number(long value) { return std::to_string(value); }

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8_sequence(text.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\u%04x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

std::string findings_json(const std::vector<Finding> &list) {
    std::string findings;
    for (const Finding &f : list) {
        if (!findings.empty()) findings += ',';
        findings += "{" + field("featureIndex", number(static_cast<unsigned long long>(f.feature_index))) + "," +
                    field("featureName", json_string(f.feature_name)) + "," +
                    field("capIndex", number(static_cast<unsigned long long>(f.cap_index))) + "," +
                    field("capText", json_string(f.cap_text)) + "," +
                    field("requirement", json_string(requirement_name(f.requirement))) + "," +
                    field("requirementValue", number(f.requirement)) + "," +
                    field("description", json_string(f.description)) + "}";
    }
    return "[" + findings + "]";
}

std::string report_json(const CheckReport &r) {
    return "{" + field("index", number(static_cast<unsigned long long>(r.index))) + "," +
           field("uri", r.uri.empty() ? std::string("null") : json_string(r.uri)) + "," +
           field("imagePath", json_string(r.image_path)) + "," + field("status", json_string(status_name(r.status))) +
           "," + field("statusValue", number(r.status)) + "," + field("findings", findings_json(r.findings)) + "}";
}

std::string list_json(const std::vector<ListedCheck> &checks) {
    std::string items;
    for (const ListedCheck &c : checks) {
        if (!items.empty()) items += ',';
        items += "{" + field("index", number(static_cast<unsigned long long>(c.index))) + "," +
                 field("status", json_string(status_name(c.status))) + "," +
                 field("statusValue", number(c.status)) + "," + field("imagePath", json_string(c.image_path)) + "}";
    }
    return "{" + field("checks", "[" + items + "]") + "}";
}

std::string failure_json(std::string_view error) { return "{\"error\":" + json_string(error) + "}"; }

}  // namespace imagecheck
