// SNMP exchanges with one agent over a net-snmp single session; see
// agent_session.h. Every PDU is built here and sent through the engine,
// which copies its answer into plain Varbinds.
#include "agent_session.h"

#include <cstdlib>
#include <functional>

#include "snmp_error_text.h"

namespace imagecheck {

namespace {

// Sorts library errors for library_error: those listed here concern the SNMPv3 user, engine ID,
// time window or keys and are worded as a refusal by the agent; any other becomes a plain failure.
// Both the general and the USM forms of the codes are listed, since either can arrive as `liberr`.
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

// An agent commonly drops a request with a wrong community without a reply, so a timeout is worded
// as a question about the settings too. Any version other than 1 and 2c gets the SNMPv3 wording.
std::string no_answer_text(const std::string &peer, long version) {
    std::string out = "no answer from " + peer;
    if (version == SNMP_VERSION_1 || version == SNMP_VERSION_2c)
        out += " (is the agent running there, and does it accept this community?)";
    else
        out += " (is the agent running there, and are the user's privacy settings right?)";
    return out;
}

// A library-side error (no PDU from the agent) in words.
AgentError library_error(const std::string &peer, long version, int liberr, const char *words,
                         const std::string &what) {
    // Tested first because the engine passes null `words` for a timeout; the text comes from the
    // peer and version instead.
    if (liberr == SNMPERR_TIMEOUT) return {AgentErrorKind::no_answer, 0, no_answer_text(peer, version)};
    const std::string text = words != nullptr && *words != '\0' ? words : "unknown error";
    // Status 0 with a message already filled in tells this refusal apart from one sent as an error
    // status in a PDU, which exchange() words itself.
    if (is_security_error(liberr)) return {AgentErrorKind::refused, 0, peer + " refused the " + what + ": " + text};
    return {AgentErrorKind::failed, 0, "could not send the " + what + " to " + peer + ": " + text};
}

// Sends `pdu` (consumed) and words its outcome: a refusal names the variable.
Task<Exchanged> exchange(AgentSession &s, netsnmp_pdu *pdu, std::string what, std::vector<Varbind> sent) {
    // The request may outlive this frame (an interrupted exchange ends before
    // net-snmp's final callback), so its wording function owns what it reads.
    // It is made before the co_await: written inside the co_await expression,
    // the closure was seen (GCC 12, AddressSanitizer) destroyed with its strings
    // still pointing into this frame.
    std::function<AgentError(int, const char *)> describe = [peer = s.peer, version = s.version,
                                                             what](int liberr, const char *words) {
        return library_error(peer, version, liberr, words, what);
    };
    Exchanged got = co_await s.engine->exchange(s.handle, pdu, std::move(describe));
    // The engine leaves the message empty only for an error status in the agent's PDU. `sent` must
    // list the variables in PDU order, because error_index counts from 1 into it.
    if (got.error.kind == AgentErrorKind::refused && got.error.message.empty())
        got.error.message = refusal_text(what, got.error.status, got.error_index, sent);
    co_return got;
}

// The variables carry null values, as GET, GETNEXT and GETBULK ask by name alone. The caller owns
// the PDU until it hands it to exchange().
netsnmp_pdu *request_pdu(int type, const std::vector<Oid> &names) {
    netsnmp_pdu *pdu = snmp_pdu_create(type);
    for (const Oid &name : names) snmp_add_null_var(pdu, name.data(), name.size());
    return pdu;
}

// Gives refusal_text the Varbind list it takes for requests that carry no values; type and value
// are just placeholders.
std::vector<Varbind> names_only(const std::vector<Oid> &names) {
    std::vector<Varbind> out;
    for (const Oid &name : names) out.push_back(Varbind{name, 0, 0, {}});
    return out;
}

// Lexicographic OID order, the order in which GETNEXT moves: negative, zero or positive as `a`
// comes before, equals or follows `b`.
int compare(const Oid &a, const Oid &b) { return snmp_oid_compare(a.data(), a.size(), b.data(), b.size()); }

// The transport's remote address in net-snmp's AGENT syntax where it has
// one ("UDP: [10.0.0.1]:161" -> "udp:10.0.0.1:161", "UDP/IPv6: [::1]:161" ->
// "udp6:[::1]:161"), else net-snmp's own words for it.
std::string contacted_address(void *handle) {
    // The transport still belongs to the session and is not freed here, unlike the string made
    // from it below.
    netsnmp_transport *t = snmp_sess_transport(handle);
    if (t == nullptr) return "";
    char *words = netsnmp_transport_peer_string(t, t->remote, t->remote_length);
    if (words == nullptr) return "";
    std::string text = words;
    std::free(words);
    if (const size_t arrow = text.find("->"); arrow != std::string::npos) text.erase(arrow);
    struct Domain {
        const char *prefix, *name;
        bool v6;
    };
    static const Domain kDomains[] = {{"UDP: ", "udp:", false}, {"TCP: ", "tcp:", false},
                                      {"UDP/IPv6: ", "udp6:", true}, {"TCP/IPv6: ", "tcp6:", true}};
    for (const Domain &d : kDomains) {
        const std::string prefix = d.prefix;
        if (text.rfind(prefix, 0) != 0) continue;
        std::string rest = text.substr(prefix.size());
        if (!d.v6 && rest.size() > 2 && rest[0] == '[') {
            const size_t close = rest.find(']');
            if (close != std::string::npos) rest = rest.substr(1, close - 1) + rest.substr(close + 1);
        }
        return d.name + rest;
    }
    return text;
}

}  // namespace

// Engine, peer and version are filled in even when the open fails; the handle is then null. The
// session keeps only a pointer to `engine`, which must outlive it.
AgentError agent_open(Engine &engine, netsnmp_session *parsed, const std::string &peer, AgentSession *session) {
    session->engine = &engine;
    session->peer = peer;
    session->version = parsed->version;
    session->handle = snmp_sess_open(parsed);
    if (session->handle != nullptr) {
        session->address = contacted_address(session->handle);
        return {};
    }
    int liberr = 0, syserr = 0;
    char *words = nullptr;
    // With no handle to ask, the error is read from `parsed`. `words` is allocated by net-snmp and
    // freed once library_error has copied it into the message.
    snmp_error(parsed, &syserr, &liberr, &words);
    AgentError e = library_error(peer, parsed->version, liberr, words, "first request");
    std::free(words);
    return e;
}

// Clearing the handle makes a second call do nothing. Closing ends requests still out through
// their final callbacks, which use the engine, so it must still exist here.
void agent_close(AgentSession *session) {
    if (session->handle != nullptr) snmp_sess_close(session->handle);
    session->handle = nullptr;
}

Task<Exchanged> agent_get(AgentSession &s, std::vector<Oid> names) {
    Exchanged got = co_await exchange(s, request_pdu(SNMP_MSG_GET, names), "GET", names_only(names));
    if (got.error.kind == AgentErrorKind::refused && got.error.status == SNMP_ERR_NOSUCHNAME &&
        s.version == SNMP_VERSION_1 && names.size() == 1) {
        // SNMPv1 has no per-variable exceptions and refuses the whole GET for a missing name. With
        // a single name the meaning is certain, so it is turned into the noSuchInstance value that
        // later versions return, and callers handle one form. With several names the refusal
        // stands, as the other values did not come.
        got.error = {};
        got.values.assign(1, Varbind{names[0], SNMP_NOSUCHINSTANCE, 0, {}});
        co_return got;
    }
    // An ok result therefore has exactly as many values as names asked.
    if (got.error.ok() && got.values.size() != names.size()) {
        got.error = {AgentErrorKind::failed, 0,
                     s.peer + " answered the GET with " + std::to_string(got.values.size()) + " variables for " +
                         std::to_string(names.size())};
    }
    co_return got;
}

Task<AgentError> agent_set(AgentSession &s, std::vector<Varbind> values) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_SET);
    for (const Varbind &v : values) {
        if (v.type == ASN_INTEGER) {
            // net-snmp reads an ASN_INTEGER value as a `long`, so the pointer and size must be
            // those of one. It copies the value, so this local may go out of scope before the
            // send.
            const long value = v.integer;
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), ASN_INTEGER, &value, sizeof(value));
        } else {
            // Every other type is sent from the bytes in `text`; `integer` is ignored.
            snmp_pdu_add_variable(pdu, v.name.data(), v.name.size(), v.type, v.text.data(), v.text.size());
        }
    }
    // All the values travel in one PDU, which SNMP applies as a whole or not at all. The echoed
    // variables are dropped.
    Exchanged got = co_await exchange(s, pdu, "SET", values);
    co_return got.error;
}

// Collects the variables below `prefix` in OID order, each request starting after the last name
// accepted. On an error the values gathered so far stay in the result beside it.
Task<Exchanged> agent_walk(AgentSession &s, Oid prefix) {
    Exchanged out;
    Oid current = prefix;
    long repetitions = kBulkRepetitions;
    const bool bulk = s.version != SNMP_VERSION_1;
    // Checked between requests, so one GETBULK answer may carry the total past the limit.
    while (out.values.size() < kMaxWalkVariables) {
        const std::vector<Oid> asked(1, current);
        netsnmp_pdu *pdu = request_pdu(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT, asked);
        if (bulk) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = repetitions;
        }
        Exchanged got = co_await exchange(s, pdu, bulk ? "GETBULK" : "GETNEXT", names_only(asked));
        const AgentError &e = got.error;
        if (e.kind == AgentErrorKind::refused && !bulk && e.status == SNMP_ERR_NOSUCHNAME) co_return out;  // end of MIB
        if (e.kind == AgentErrorKind::refused && bulk && e.status == SNMP_ERR_TOOBIG && repetitions > 1) {
            // Asks again from the same `current`, one row at a time for the rest of the walk. A
            // tooBig answer at 1 is then returned as the error.
            repetitions = 1;
            continue;
        }
        if (!e.ok()) {
            out.error = e;
            co_return out;
        }
        bool done = got.values.empty();
        for (Varbind &v : got.values) {
            if (done) break;
            // The first exception value or name outside `prefix` ends the walk; whatever follows
            // in the same answer is discarded, since GETBULK runs on past the subtree.
            if (is_exception(v) || !suffix_after(prefix, v.name)) {
                done = true;
            } else if (compare(v.name, current) <= 0) {
                // An equal or earlier name would make the walk repeat itself: after 1.3.5, both
                // 1.3.5 and 1.3.4 stop it here.
                out.error = {AgentErrorKind::failed, 0,
                             s.peer + " did not move forward in the walk of " + object_name(prefix) + " (after " +
                                 object_name(current) + " it sent " + object_name(v.name) + ")"};
                co_return out;
            } else {
                // The name is copied before `v` is moved away.
                current = v.name;
                out.values.push_back(std::move(v));
            }
        }
        if (done) co_return out;
    }
    out.error = {AgentErrorKind::failed, 0,
                 "the walk of " + object_name(prefix) + " stopped after " + std::to_string(kMaxWalkVariables) +
                     " variables"};
    co_return out;
}

}  // namespace imagecheck
