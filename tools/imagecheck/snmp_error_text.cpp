// Words for SNMP errors; see snmp_error_text.h.
#include "snmp_error_text.h"

#include <net-snmp/net-snmp-includes.h>

#include <cstdio>

namespace imagecheck {

// The table is indexed by the status itself, so its order is the protocol's numbering: 10 gives
// "wrongValue", 18 "inconsistentName", and 19 falls through to "error 19". An entry inserted or
// moved renames every status after it.
std::string error_status_name(long status) {
    static const char *const names[] = {
        "noError",    "tooBig",           "noSuchName",          "badValue",     "readOnly",
        "genErr",     "noAccess",         "wrongType",           "wrongLength",  "wrongEncoding",
        "wrongValue", "noCreation",       "inconsistentValue",   "resourceUnavailable",
        "commitFailed", "undoFailed",     "authorizationError",  "notWritable",  "inconsistentName",
    };
    // A signed long like status, so the range test compares like with like and a negative status
    // reaches the numeric form.
    constexpr long count = sizeof(names) / sizeof(names[0]);
    if (status >= 0 && status < count) return names[status];
    return "error " + std::to_string(status);
}

// The clause brings its own leading space and parentheses, so it can follow an error text
// directly, and "" adds nothing.
std::string create_refusal_hint(long status, const std::string &peer) {
    static const std::string kNoWrite = "the agent does not let these credentials write";
    static const std::string kNotServed =
        "the agent does not serve the image-check MIB for this user or community: is the module loaded there";
    switch (status) {
    case SNMP_ERR_GENERR:
        return " (the agent could not reach its check service: is imagecheckd running on " + peer +
               ", and may snmpd use its socket?)";
    case SNMP_ERR_NOACCESS:
    case SNMP_ERR_AUTHORIZATIONERROR:
        return " (" + kNoWrite + ": a read-only community or user, or a write view without the image-check MIB?)";
    case SNMP_ERR_NOSUCHNAME:  // SNMPv1 answers both so
        return " (" + kNoWrite + ", or does not serve the image-check MIB: a read-only community or view, or the "
               "module not loaded there?)";
    case SNMP_ERR_NOTWRITABLE:
    case SNMP_ERR_NOCREATION: return " (" + kNotServed + ", and does its view include the subtree?)";
    default: return "";
    }
}

// The limit counts input bytes, not output: 80 control bytes become 320 characters between the
// quotes.
std::string quoted_text(std::string_view text, size_t max) {
    std::string out = "\"";
    const std::string_view shown = text.substr(0, max);
    // Read as unsigned char, since a plain char may be signed: 0xea would then be negative and
    // print as more than two hex digits.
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
    // The dots stand outside the closing quote, so they can't be mistaken for part of the value.
    if (text.size() > max) out += "...";
    return out;
}

std::string varbind_text(const Varbind &v) {
    const std::string name = object_name(v.name);
    switch (v.type) {
    case ASN_INTEGER: {
        const Oid entry_status = op_column(kColEntryStatus);
        const Oid status = op_column(kColStatus);
        // Both named columns arrive as plain INTEGERs, so only the OID tells whether 4 is a row
        // status, a check status or just a number.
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
    // The lower bound matters: an index of 0 would pass the size comparison and then wrap around
    // in the subtraction.
    if (error_index >= 1 && static_cast<size_t>(error_index) <= sent.size())
        out += " (" + varbind_text(sent[static_cast<size_t>(error_index) - 1]) + ")";
    return out;
}

}  // namespace imagecheck
