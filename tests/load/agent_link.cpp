// The load driver's SNMP client; see agent_link.h.
#include "agent_link.h"

#include <cstdlib>

namespace imgchk_load {

namespace {

// Name lengths in net-snmp count arcs, not bytes, so the range copies whole arcs. The type is kept
// even when no value is: a variable marked SNMP_NOSUCHINSTANCE arrives here as that type with
// integer 0 and empty text, so callers must check the type before they trust the value.
Value copy_variable(const netsnmp_variable_list *v) {
    Value out;
    out.name.assign(v->name, v->name + v->name_length);
    out.type = v->type;
    if (v->type == ASN_INTEGER && v->val.integer != nullptr) out.integer = *v->val.integer;
    // The string carries its own length and need not end in a zero byte, hence the copy by
    // val_len.
    if (v->type == ASN_OCTET_STR && v->val.string != nullptr)
        out.text.assign(reinterpret_cast<const char *>(v->val.string), v->val_len);
    return out;
}

// Sends `pdu` (always consumed) and copies the response.
Exchange exchange(AgentLink &link, netsnmp_pdu *pdu) {
    Exchange out;
    netsnmp_pdu *response = nullptr;
    // A response with a non-zero error-status still counts as STAT_SUCCESS. The agent's refusal
    // therefore ends up in error_status with answered true, while problem is for exchanges that
    // brought no response.
    const int status = snmp_sess_synch_response(link.handle, pdu, &response);
    if (status == STAT_TIMEOUT) {
        out.problem = "no response from " + link.peer + " in time";
    } else if (status != STAT_SUCCESS || response == nullptr) {
        int liberr = 0, syserr = 0;
        char *words = nullptr;
        // The library allocates the message and hands it over, so it is released with free once it
        // has been copied into problem; free accepts null.
        snmp_sess_error(link.handle, &syserr, &liberr, &words);
        out.problem = "request to " + link.peer + " failed: " + (words != nullptr ? words : "unknown error");
        std::free(words);
    } else {
        out.answered = true;
        out.error_status = response->errstat;
        for (const netsnmp_variable_list *v = response->variables; v != nullptr; v = v->next_variable)
            out.values.push_back(copy_variable(v));
    }
    // The values above are deep copies, so the response can go here, on whichever branch was
    // taken.
    if (response != nullptr) snmp_free_pdu(response);
    return out;
}

}  // namespace

bool link_open(AgentLink *link, const std::string &peer, const std::string &community, long timeout_ms,
               std::string *problem) {
    netsnmp_session settings;
    snmp_sess_init(&settings);
    // The library's struct wants non-const pointers, but opening a session copies the peer name
    // and community, so the strings need to live only as long as this call.
    settings.peername = const_cast<char *>(peer.c_str());
    settings.version = SNMP_VERSION_2c;
    settings.community = reinterpret_cast<u_char *>(const_cast<char *>(community.c_str()));
    settings.community_len = community.size();
    // A bound of 3000 ms becomes 3,000,000 here.
    settings.timeout = timeout_ms * 1000;  // microseconds
    settings.retries = 0;
    link->peer = peer;
    link->handle = snmp_sess_open(&settings);
    if (link->handle != nullptr) return true;
    int liberr = 0, syserr = 0;
    char *words = nullptr;
    // No session exists yet to ask for the error, so it is read from the settings instead of
    // through snmp_sess_error as in exchange.
    snmp_error(&settings, &syserr, &liberr, &words);
    *problem = "cannot open a session to " + peer + ": " + (words != nullptr ? words : "unknown error");
    std::free(words);
    return false;
}

void link_close(AgentLink *link) {
    if (link->handle != nullptr) snmp_sess_close(link->handle);
    // Clearing the handle makes a second close harmless.
    link->handle = nullptr;
}

// All variables travel in one PDU, so the agent accepts or refuses them together; create relies on
// this to set the row status and the image name at once.
Exchange link_set(AgentLink &link, const std::vector<SetVar> &vars) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_SET);
    for (const SetVar &v : vars) {
        if (v.is_text)
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), ASN_OCTET_STR, v.text.data(), v.text.size());
        else
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), ASN_INTEGER, &v.integer, sizeof(v.integer));
    }
    return exchange(link, pdu);
}

Exchange link_get(AgentLink &link, const Oid &name) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, name.data(), name.size());
    return exchange(link, pdu);
}

// The answer names the variable that follows `name` in the agent's order, so a caller walks a
// table by passing back the name it last received.
Exchange link_getnext(AgentLink &link, const Oid &name) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(pdu, name.data(), name.size());
    return exchange(link, pdu);
}

const char *error_status_name(long status) {
    // The position in the table is the error-status code: entry 12 is inconsistentValue and entry
    // 18, the last, inconsistentName. Inserting or reordering entries would mislabel the codes.
    static const char *const names[] = {"noError",    "tooBig",          "noSuchName",          "badValue",
                                        "readOnly",   "genErr",          "noAccess",            "wrongType",
                                        "wrongLength", "wrongEncoding",  "wrongValue",          "noCreation",
                                        "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed",
                                        "authorizationError", "notWritable", "inconsistentName"};
    if (status >= 0 && status < static_cast<long>(sizeof(names) / sizeof(names[0]))) return names[status];
    return "unknown error-status";
}

// On false, `out` may hold the arcs read before the bad one, so use it only after true.
bool parse_oid(const std::string &text, Oid *out) {
    out->clear();
    size_t at = !text.empty() && text[0] == '.' ? 1 : 0;
    if (at >= text.size()) return false;
    // The bound includes text.size() so that a trailing dot is seen: for "1." the second pass
    // starts at 2, finds an empty arc and fails.
    while (at <= text.size()) {
        const size_t end = text.find('.', at);
        const std::string arc = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit conversion below,
        // which leaves the exact limit to the comparison after it.
        if (arc.empty() || arc.size() > 10 || arc.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long long value = std::strtoull(arc.c_str(), nullptr, 10);
        if (value > 0xffffffffULL || out->size() >= MAX_OID_LEN) return false;
        out->push_back(static_cast<oid>(value));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return true;
}

// The text begins with a dot, as in ".1.3.6", which parse_oid accepts; an empty name gives an
// empty string.
std::string oid_text(const Oid &name) {
    std::string out;
    for (oid arc : name) out += "." + std::to_string(arc);
    return out;
}

bool has_prefix(const Oid &name, const Oid &prefix) {
    // Keeps the loop below within `name`. Equal names count as a match, and an empty prefix
    // matches everything.
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (name[i] != prefix[i]) return false;
    return true;
}

}  // namespace imgchk_load
