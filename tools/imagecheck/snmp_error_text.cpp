// Words for SNMP errors; see snmp_error_text.h.
#include "snmp_error_text.h"

#include <net-snmp/net-snmp-includes.h>

#include <cstdio>

namespace imagecheck {

std::string error_status_name(long status) {
    static const char *const names[] = {
        "noError",    "tooBig",           "noSuchName",          "badValue",     "readOnly",
        "genErr",     "noAccess",         "wrongType",           "wrongLength",  "wrongEncoding",
        "wrongValue", "noCreation",       "inconsistentValue",   "resourceUnavailable",
        "commitFailed", "undoFailed",     "authorizationError",  "notWritable",  "inconsistentName",
    };
    constexpr long count = sizeof(names) / sizeof(names[0]);
    if (status >= 0 && status < count) return names[status];
    return "error " + std::to_string(status);
}

std::string quoted_text(std::string_view text, size_t max) {
    std::string out = "\"";
    const std::string_view shown = text.substr(0, max);
    for (unsigned char c : shown) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (text.size() > max) out += "...";
    return out;
}

std::string varbind_text(const Varbind &v) {
    const std::string name = object_name(v.name);
    switch (v.type) {
    case ASN_INTEGER: {
        const Oid entry_status = op_column(kColEntryStatus);
        const Oid status = op_column(kColStatus);
        if (suffix_after(entry_status, v.name))
            return name + " = " + row_status_name(v.integer) + "(" + std::to_string(v.integer) + ")";
        if (suffix_after(status, v.name))
            return name + " = " + status_name(v.integer) + "(" + std::to_string(v.integer) + ")";
        return name + " = " + std::to_string(v.integer);
    }
    case ASN_OCTET_STR:
        return name + " = " + quoted_text(v.text);
    default:
        return name;
    }
}

std::string refusal_text(std::string_view request, long status, long error_index, const std::vector<Varbind> &sent) {
    std::string out = "agent refused the " + std::string(request) + ": " + error_status_name(status);
    if (error_index >= 1 && static_cast<size_t>(error_index) <= sent.size())
        out += " (" + varbind_text(sent[static_cast<size_t>(error_index) - 1]) + ")";
    return out;
}

}  // namespace imagecheck
