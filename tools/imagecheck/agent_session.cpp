// SNMP exchanges with the agent over one net-snmp single session; see
// agent_session.h. Every PDU is built here, sent with
// snmp_sess_synch_response, and its answer copied into plain Varbinds before
// the PDU is freed.
#include "agent_session.h"

#include <cstdlib>

#include "snmp_error_text.h"

namespace imagecheck {

namespace {

bool is_security_error(int liberr) {
    switch (liberr) {
    case SNMPERR_UNKNOWN_ENG_ID:
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_NOT_IN_TIME_WINDOW:
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
    case SNMPERR_USM_UNKNOWNENGINEID:
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_USM_DECRYPTIONERROR:
        return true;
    default:
        return false;
    }
}

std::string no_answer_text(const AgentSession &s) {
    std::string out = "no answer from " + s.peer;
    if (s.version == SNMP_VERSION_1 || s.version == SNMP_VERSION_2c)
        out += " (is the agent running there, and does it accept this community?)";
    else
        out += " (is the agent running there, and are the user's privacy settings right?)";
    return out;
}

// A library-side error (no PDU from the agent) in words.
AgentError library_error(const AgentSession &s, int liberr, const char *words, const std::string &what) {
    if (liberr == SNMPERR_TIMEOUT) return {AgentErrorKind::no_answer, 0, no_answer_text(s)};
    const std::string text = words != nullptr && *words != '\0' ? words : "unknown error";
    if (is_security_error(liberr))
        return {AgentErrorKind::refused, 0, s.peer + " refused the " + what + ": " + text};
    return {AgentErrorKind::failed, 0, "could not send the " + what + " to " + s.peer + ": " + text};
}

Varbind copy_variable(const netsnmp_variable_list *v) {
    Varbind out;
    out.name.assign(v->name, v->name + v->name_length);
    out.type = v->type;
    switch (v->type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
        if (v->val.integer != nullptr) out.integer = *v->val.integer;
        break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
        if (v->val.string != nullptr)
            out.text.assign(reinterpret_cast<const char *>(v->val.string), std::min(v->val_len, kMaxValueOctets));
        break;
    default:
        break;
    }
    return out;
}

// Sends `pdu` (always consumed) and returns the agent's answer in `response`
// (freed by the caller) when it carries no error status.
AgentError exchange(AgentSession &s, netsnmp_pdu *pdu, const char *what, const std::vector<Varbind> &sent,
                    netsnmp_pdu **response) {
    *response = nullptr;
    const int status = snmp_sess_synch_response(s.handle, pdu, response);
    if (status == STAT_TIMEOUT) return {AgentErrorKind::no_answer, 0, no_answer_text(s)};
    if (status != STAT_SUCCESS || *response == nullptr) {
        int liberr = 0, syserr = 0;
        char *words = nullptr;
        snmp_sess_error(s.handle, &syserr, &liberr, &words);
        AgentError e = library_error(s, liberr, words, what);
        std::free(words);
        if (*response != nullptr) snmp_free_pdu(*response);
        *response = nullptr;
        return e;
    }
    if ((*response)->errstat != SNMP_ERR_NOERROR) {
        AgentError e{AgentErrorKind::refused, (*response)->errstat,
                     refusal_text(what, (*response)->errstat, (*response)->errindex, sent)};
        snmp_free_pdu(*response);
        *response = nullptr;
        return e;
    }
    return {};
}

netsnmp_pdu *request_pdu(int type, const std::vector<Oid> &names) {
    netsnmp_pdu *pdu = snmp_pdu_create(type);
    for (const Oid &name : names) snmp_add_null_var(pdu, name.data(), name.size());
    return pdu;
}

std::vector<Varbind> names_only(const std::vector<Oid> &names) {
    std::vector<Varbind> out;
    for (const Oid &name : names) out.push_back(Varbind{name, 0, 0, {}});
    return out;
}

int compare(const Oid &a, const Oid &b) { return snmp_oid_compare(a.data(), a.size(), b.data(), b.size()); }

}  // namespace

AgentError agent_open(netsnmp_session *parsed, AgentSession *session) {
    session->peer = parsed->peername != nullptr ? parsed->peername : "the agent";
    session->version = parsed->version;
    session->handle = snmp_sess_open(parsed);
    if (session->handle != nullptr) return {};
    int liberr = 0, syserr = 0;
    char *words = nullptr;
    snmp_error(parsed, &syserr, &liberr, &words);
    AgentError e = library_error(*session, liberr, words, "first request");
    std::free(words);
    return e;
}

void agent_close(AgentSession *session) {
    if (session->handle != nullptr) snmp_sess_close(session->handle);
    session->handle = nullptr;
}

AgentError agent_get(AgentSession &s, const std::vector<Oid> &names, std::vector<Varbind> *values) {
    values->clear();
    netsnmp_pdu *response = nullptr;
    AgentError e = exchange(s, request_pdu(SNMP_MSG_GET, names), "GET", names_only(names), &response);
    if (e.kind == AgentErrorKind::refused && e.status == SNMP_ERR_NOSUCHNAME && s.version == SNMP_VERSION_1 &&
        names.size() == 1) {
        values->push_back(Varbind{names[0], SNMP_NOSUCHINSTANCE, 0, {}});
        return {};
    }
    if (!e.ok()) return e;
    for (const netsnmp_variable_list *v = response->variables; v != nullptr; v = v->next_variable)
        values->push_back(copy_variable(v));
    snmp_free_pdu(response);
    if (values->size() != names.size())
        return {AgentErrorKind::failed, 0,
                s.peer + " answered the GET with " + std::to_string(values->size()) + " variables for " +
                    std::to_string(names.size())};
    return {};
}

AgentError agent_set(AgentSession &s, const std::vector<Varbind> &values) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_SET);
    for (const Varbind &v : values) {
        if (v.type == ASN_INTEGER) {
            const long value = v.integer;
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), ASN_INTEGER, &value, sizeof(value));
        } else {
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), v.type, v.text.data(), v.text.size());
        }
    }
    netsnmp_pdu *response = nullptr;
    AgentError e = exchange(s, pdu, "SET", values, &response);
    if (response != nullptr) snmp_free_pdu(response);
    return e;
}

AgentError agent_walk(AgentSession &s, const Oid &prefix, std::vector<Varbind> *values) {
    values->clear();
    Oid current = prefix;
    long repetitions = kBulkRepetitions;
    const bool bulk = s.version != SNMP_VERSION_1;
    while (values->size() < kMaxWalkVariables) {
        netsnmp_pdu *pdu = request_pdu(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT, {current});
        if (bulk) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = repetitions;
        }
        netsnmp_pdu *response = nullptr;
        AgentError e = exchange(s, pdu, bulk ? "GETBULK" : "GETNEXT", names_only({current}), &response);
        if (e.kind == AgentErrorKind::refused && !bulk && e.status == SNMP_ERR_NOSUCHNAME) return {};  // end of MIB
        if (e.kind == AgentErrorKind::refused && bulk && e.status == SNMP_ERR_TOOBIG && repetitions > 1) {
            repetitions = 1;
            continue;
        }
        if (!e.ok()) return e;
        bool done = response->variables == nullptr;
        for (const netsnmp_variable_list *v = response->variables; v != nullptr && !done; v = v->next_variable) {
            Varbind got = copy_variable(v);
            if (is_exception(got) || !suffix_after(prefix, got.name)) {
                done = true;
            } else if (compare(got.name, current) <= 0) {
                snmp_free_pdu(response);
                return {AgentErrorKind::failed, 0,
                        s.peer + " did not move forward in the walk of " + object_name(prefix) + " (after " +
                            object_name(current) + " it sent " + object_name(got.name) + ")"};
            } else {
                current = got.name;
                values->push_back(std::move(got));
            }
        }
        snmp_free_pdu(response);
        if (done) return {};
    }
    return {AgentErrorKind::failed, 0,
            "the walk of " + object_name(prefix) + " stopped after " + std::to_string(kMaxWalkVariables) +
                " variables"};
}

}  // namespace imagecheck
