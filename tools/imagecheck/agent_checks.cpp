// Checks on the agent through the MIB's objects; see agent_checks.h.
#include "agent_checks.h"

#include <map>
#include <utility>

#include "check_removal.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

AgentError bad_answer(const AgentSession &s, const std::string &what) {
    return {AgentErrorKind::failed, 0, s.peer + " sent " + what};
}

const char *type_words(unsigned char type) {
    switch (type) {
    case ASN_INTEGER: return "an INTEGER";
    case ASN_OCTET_STR: return "an OCTET STRING";
    default: return "a value of another type";
    }
}

AgentError expect_type(const AgentSession &s, const Varbind &v, unsigned char type) {
    if (v.type == type) return {};
    return bad_answer(s, std::string(type_words(v.type)) + " for " + object_name(v.name) + ", not " +
                             type_words(type));
}

// The instance arcs of each variable of a walk below `prefix`, which must
// number `arcs`, each a 32-bit number.
AgentError instances(const AgentSession &s, const Oid &prefix, const std::vector<Varbind> &walked, size_t arcs,
                     std::vector<std::vector<uint32_t>> *out) {
    out->clear();
    for (const Varbind &v : walked) {
        const Oid rest = suffix_after(prefix, v.name).value_or(Oid{});
        bool fits = rest.size() == arcs;
        for (oid arc : rest) fits = fits && arc <= UINT32_MAX;
        if (!fits) return bad_answer(s, object_name(v.name) + ", an instance this command does not know");
        out->emplace_back(rest.begin(), rest.end());
    }
    return {};
}

}  // namespace

AgentError list_checks(AgentSession &s, std::vector<ListedCheck> *checks) {
    checks->clear();
    std::map<uint32_t, ListedCheck> by_index;
    for (oid column : {kColStatus, kColImageName}) {
        std::vector<Varbind> walked;
        std::vector<std::vector<uint32_t>> keys;
        const Oid prefix = op_column(column);
        AgentError e = agent_walk(s, prefix, &walked);
        if (e.ok()) e = instances(s, prefix, walked, 1, &keys);
        if (!e.ok()) return e;
        for (size_t i = 0; i < walked.size(); ++i) {
            const uint32_t index = keys[i][0];
            if (column == kColStatus) {
                if (AgentError t = expect_type(s, walked[i], ASN_INTEGER); !t.ok()) return t;
                by_index[index].index = index;
                by_index[index].status = walked[i].integer;
            } else if (by_index.count(index) != 0) {  // a name whose row has no status is not listed
                if (AgentError t = expect_type(s, walked[i], ASN_OCTET_STR); !t.ok()) return t;
                by_index[index].image_path = walked[i].text;
            }
        }
    }
    for (auto &[index, check] : by_index) checks->push_back(std::move(check));
    return {};
}

AgentError read_status(AgentSession &s, uint32_t index, long *status, bool *exists) {
    std::vector<Varbind> values;
    *exists = false;
    AgentError e = agent_get(s, {op_instance(kColStatus, index)}, &values);
    if (!e.ok()) return e;
    if (is_exception(values[0])) return {};
    if (e = expect_type(s, values[0], ASN_INTEGER); !e.ok()) return e;
    *exists = true;
    *status = values[0].integer;
    return {};
}

AgentError read_image_path(AgentSession &s, uint32_t index, std::string *path) {
    std::vector<Varbind> values;
    path->clear();
    AgentError e = agent_get(s, {op_instance(kColImageName, index)}, &values);
    if (!e.ok()) return e;
    if (is_exception(values[0])) return {};
    if (e = expect_type(s, values[0], ASN_OCTET_STR); !e.ok()) return e;
    *path = values[0].text;
    return {};
}

AgentError read_findings(AgentSession &s, uint32_t index, std::vector<Finding> *findings) {
    findings->clear();
    std::map<std::pair<uint32_t, uint32_t>, Finding> rows;
    for (oid column : {kColFeatureName, kColCapText, kColCapReq, kColDescr}) {
        std::vector<Varbind> walked;
        std::vector<std::vector<uint32_t>> keys;
        const Oid prefix = results_of(column, index);
        AgentError e = agent_walk(s, prefix, &walked);
        if (e.ok()) e = instances(s, prefix, walked, 2, &keys);
        if (!e.ok()) return e;
        for (size_t i = 0; i < walked.size(); ++i) {
            const unsigned char want = column == kColCapReq ? ASN_INTEGER : ASN_OCTET_STR;
            if (AgentError t = expect_type(s, walked[i], want); !t.ok()) return t;
            Finding &f = rows[{keys[i][0], keys[i][1]}];
            f.feature_index = keys[i][0];
            f.cap_index = keys[i][1];
            if (column == kColFeatureName) f.feature_name = walked[i].text;
            else if (column == kColCapText) f.cap_text = walked[i].text;
            else if (column == kColCapReq) f.requirement = walked[i].integer;
            else f.description = walked[i].text;
        }
    }
    for (auto &[key, finding] : rows) findings->push_back(std::move(finding));
    return {};
}

AgentError read_report(AgentSession &s, uint32_t index, CheckReport *report, bool *exists) {
    report->index = index;
    AgentError e = read_status(s, index, &report->status, exists);
    if (!e.ok() || !*exists) return e;
    if (e = read_image_path(s, index, &report->image_path); !e.ok()) return e;
    return read_findings(s, index, &report->findings);
}

AgentError create_check(AgentSession &s, uint32_t index, const std::string &uri) {
    return agent_set(s, {integer_varbind(op_instance(kColEntryStatus, index), kRowCreateAndGo),
                         string_varbind(op_instance(kColImageName, index), uri)});
}

AgentError set_row_status(AgentSession &s, uint32_t index, long row_status) {
    return agent_set(s, {integer_varbind(op_instance(kColEntryStatus, index), row_status)});
}

AgentError remove_check(AgentSession &s, uint32_t index) {
    return remove_check_row([&](RemovalSet set) {
        return set_row_status(s, index, set == RemovalSet::destroy ? kRowDestroy : kRowCreateAndWait);
    });
}

}  // namespace imagecheck
