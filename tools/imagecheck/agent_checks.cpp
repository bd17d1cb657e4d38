// Checks on the agent through the MIB's objects; see agent_checks.h.
#include "agent_checks.h"

#include <map>
#include <utility>

#include "check_removal.h"
#include "check_summary.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

// The kind is failed, not refused or no_answer, because the agent did answer. When unread wraps
// such an error it therefore says "could not read" and does not blame the agent's side.
AgentError bad_answer(const AgentSession &s, const std::string &what) {
    return {AgentErrorKind::failed, 0, s.peer + " sent " + what};
}

// Serves for both the type received and the type wanted. The two types named are the ones this
// code asks for; anything else, exceptions included, falls to the default.
const char *type_words(unsigned char type) {
    switch (type) {
    case ASN_INTEGER: return "an INTEGER";
    case ASN_OCTET_STR: return "an OCTET STRING";
    default: return "a value of another type";
    }
}

// Returns an empty error, which callers test with ok(), when the type fits. An OCTET STRING in the
// status column gives "sent an OCTET STRING for ..., not an INTEGER". Callers check this before
// they use the integer or text of the varbind.
AgentError expect_type(const AgentSession &s, const Varbind &v, unsigned char type) {
    if (v.type == type) return {};
    return bad_answer(s, std::string(type_words(v.type)) + " for " + object_name(v.name) + ", not " +
                             type_words(type));
}

// The instance arcs of each variable of a walk below `prefix`, which must
// number `arcs`, each a 32-bit number.
AgentError instances(const AgentSession &s, const Oid &prefix, const std::vector<Varbind> &walked, size_t arcs,
                     std::vector<std::vector<uint32_t>> *out) {
    // Entry i of the result belongs to variable i of the walk, and callers index both together.
    // They also rely on the arc count checked here when they read keys[i][0] or keys[i][1].
    out->clear();
    for (const Varbind &v : walked) {
        // A name outside the prefix becomes an empty suffix, which fails the size test because
        // callers ask for one or two arcs.
        const Oid rest = suffix_after(prefix, v.name).value_or(Oid{});
        bool fits = rest.size() == arcs;
        // An oid arc can be wider than 32 bits, so the range is checked before the narrowing copy
        // below, which would otherwise turn a large arc into some other index.
        for (oid arc : rest) fits = fits && arc <= UINT32_MAX;
        if (!fits) return bad_answer(s, object_name(v.name) + ", an instance this command does not know");
        out->emplace_back(rest.begin(), rest.end());
    }
    return {};
}

// A read that failed, in words that say what could not be read: by the
// agent when it refused or did not answer, else by this command. The agent
// answers genErr for a read its check service did not answer (it never ends
// a table short instead), so such a read is an error, never a shorter list.
AgentError unread(const AgentSession &s, const std::string &what, AgentError e) {
    const bool agent_side = e.kind == AgentErrorKind::refused || e.kind == AgentErrorKind::no_answer;
    e.message = std::string(agent_side ? "the agent could not read " : "could not read ") + what + ": " + e.message;
    if (e.kind == AgentErrorKind::refused && e.status == SNMP_ERR_GENERR)
        e.message += " (its check service could not answer: is imagecheckd running on " + s.peer + "?)";
    return e;
}

// The columns each listing walks, in order (outside the coroutines: GCC 12
// cannot keep a braced list in a coroutine frame).
const std::vector<oid> kListedColumns = {kColStatus, kColImageName};
// read_findings handles the last of these in its final else, so a column added here needs a branch
// of its own there.
const std::vector<oid> kFindingColumns = {kColFeatureName, kColCapText, kColCapReq, kColDescr};

}  // namespace

// Joins several column walks by row index and fills the output at the end, so after an error the
// list is empty, not partial. The session and the output are used across suspensions and must
// outlive the task.
Task<AgentError> list_checks(AgentSession &s, std::vector<ListedCheck> *checks) {
    checks->clear();
    std::map<uint32_t, ListedCheck> by_index;
    // The status column has to come first: it decides which rows exist, and the name walk adds to
    // those. The walks are separate exchanges, so a row created between them can show up with a
    // name and no status.
    for (const oid column : kListedColumns) {
        std::vector<std::vector<uint32_t>> keys;
        const Oid prefix = op_column(column);
        Exchanged walked = co_await agent_walk(s, prefix);
        if (!walked.error.ok()) co_return unread(s, "the list of checks", walked.error);
        if (AgentError e = instances(s, prefix, walked.values, 1, &keys); !e.ok()) co_return e;
        for (size_t i = 0; i < walked.values.size(); ++i) {
            const uint32_t index = keys[i][0];
            const Varbind &v = walked.values[i];
            if (column == kColStatus) {
                if (AgentError t = expect_type(s, v, ASN_INTEGER); !t.ok()) co_return t;
                by_index[index].index = index;
                by_index[index].status = v.integer;
            } else if (by_index.count(index) != 0) {  // a name whose row has no status is not listed
                if (AgentError t = expect_type(s, v, ASN_OCTET_STR); !t.ok()) co_return t;
                by_index[index].image_path = v.text;
            }
        }
    }
    // the summary columns beside them; an agent without the summary table
    // ends each walk at once, and the checks keep unread summaries
    SummaryWalk summaries;
    for (const oid column : summary_list_columns()) {
        std::vector<std::vector<uint32_t>> keys;
        const Oid prefix = summary_column(column);
        Exchanged walked = co_await agent_walk(s, prefix);
        if (!walked.error.ok()) co_return unread(s, "the list of checks", walked.error);
        if (AgentError e = instances(s, prefix, walked.values, 1, &keys); !e.ok()) co_return e;
        for (size_t i = 0; i < walked.values.size(); ++i) {
            // Tested with count because operator[] would insert a check that has no status.
            if (by_index.count(keys[i][0]) == 0) continue;  // a row not listed by its status
            if (std::string wrong = summaries.add(column, keys[i][0], walked.values[i]); !wrong.empty())
                co_return bad_answer(s, wrong);
        }
    }
    // Runs after all summary columns are collected and before the checks are moved out of the map.
    summaries.finish(&by_index);
    // The map hands the checks over in ascending index order, whatever order the walks met them
    // in.
    for (auto &[index, check] : by_index) checks->push_back(std::move(check));
    co_return AgentError{};
}

// A missing row is not an error: the result is ok with *exists false. In that case, and after an
// error, *status keeps its earlier value, so callers must look at both results first.
Task<AgentError> read_status(AgentSession &s, uint32_t index, long *status, bool *exists) {
    *exists = false;
    // The vector is built by count and value instead of a braced list, for the coroutine reason
    // given above kListedColumns.
    Exchanged got = co_await agent_get(s, std::vector<Oid>(1, op_instance(kColStatus, index)));
    if (!got.error.ok()) co_return got.error;
    if (is_exception(got.values[0])) co_return AgentError{};
    if (AgentError e = expect_type(s, got.values[0], ASN_INTEGER); !e.ok()) co_return e;
    *exists = true;
    *status = got.values[0].integer;
    co_return AgentError{};
}

// A missing instance gives an empty path and no error, the same result as an empty name. A caller
// that must tell them apart has to read the status first, as read_report does.
Task<AgentError> read_image_path(AgentSession &s, uint32_t index, std::string *path) {
    path->clear();
    Exchanged got = co_await agent_get(s, std::vector<Oid>(1, op_instance(kColImageName, index)));
    if (!got.error.ok()) co_return got.error;
    if (is_exception(got.values[0])) co_return AgentError{};
    if (AgentError e = expect_type(s, got.values[0], ASN_OCTET_STR); !e.ok()) co_return e;
    *path = got.values[0].text;
    co_return AgentError{};
}

Task<AgentError> read_summary(AgentSession &s, uint32_t index, CheckSummary *summary) {
    *summary = CheckSummary{};
    std::vector<Oid> names;
    // All columns go into one GET, so the summary comes from a single answer and not from several
    // moments.
    for (const oid column : summary_row_columns()) names.push_back(summary_instance(column, index));
    Exchanged got = co_await agent_get(s, std::move(names));
    // SNMPv1 has no exceptions: an agent without the summary table refuses
    // the whole GET with noSuchName
    if (got.error.kind == AgentErrorKind::refused && got.error.status == SNMP_ERR_NOSUCHNAME &&
        s.version == SNMP_VERSION_1)
        co_return AgentError{};
    if (!got.error.ok()) co_return got.error;
    // A non-empty string says what was wrong with the row, and bad_answer puts the agent's name
    // before it.
    if (std::string wrong = summary_from_row(got.values, summary); !wrong.empty()) co_return bad_answer(s, wrong);
    co_return AgentError{};
}

// Joins the column walks on the pair of feature and capability index: the suffix 3.1 is capability
// 1 of feature 3. The output is filled once all columns are read, so it stays empty on error.
Task<AgentError> read_findings(AgentSession &s, uint32_t index, std::vector<Finding> *findings) {
    findings->clear();
    std::map<std::pair<uint32_t, uint32_t>, Finding> rows;
    for (const oid column : kFindingColumns) {
        std::vector<std::vector<uint32_t>> keys;
        const Oid prefix = results_of(column, index);
        Exchanged walked = co_await agent_walk(s, prefix);
        if (!walked.error.ok()) co_return unread(s, "the check's findings", walked.error);
        if (AgentError e = instances(s, prefix, walked.values, 2, &keys); !e.ok()) co_return e;
        for (size_t i = 0; i < walked.values.size(); ++i) {
            const Varbind &v = walked.values[i];
            const unsigned char want = column == kColCapReq ? ASN_INTEGER : ASN_OCTET_STR;
            if (AgentError t = expect_type(s, v, want); !t.ok()) co_return t;
            // Unlike in list_checks, any column may create the row, so a finding missing from one
            // walk is still listed, with that field left at its default.
            Finding &f = rows[{keys[i][0], keys[i][1]}];
            f.feature_index = keys[i][0];
            f.cap_index = keys[i][1];
            if (column == kColFeatureName) f.feature_name = v.text;
            else if (column == kColCapText) f.cap_text = v.text;
            else if (column == kColCapReq) f.requirement = v.integer;
            else f.description = v.text;
        }
    }
    // Pairs sort by feature first, then by capability, so (1,2) comes before (2,1).
    for (auto &[key, finding] : rows) findings->push_back(std::move(finding));
    co_return AgentError{};
}

// Reads the status first and stops there when the row does not exist: that is an ok result with
// *exists false and little more than index and address filled in. After a later error the report
// may be partly filled.
Task<AgentError> read_report(AgentSession &s, uint32_t index, CheckReport *report, bool *exists) {
    report->index = index;
    report->address = s.address;
    AgentError e = co_await read_status(s, index, &report->status, exists);
    if (!e.ok()) co_return unread(s, "the check's status", e);
    if (!*exists) co_return e;
    if (e = co_await read_image_path(s, index, &report->image_path); !e.ok())
        co_return unread(s, "the check's image path", e);
    // Passed on as it is, because read_findings already words its failed walks; a second unread
    // would say it twice.
    if (e = co_await read_findings(s, index, &report->findings); !e.ok()) co_return e;
    if (e = co_await read_summary(s, index, &report->summary); !e.ok()) co_return unread(s, "the check's summary", e);
    co_return e;
}

// The row status and the image name travel in one SET, which an agent applies as a whole or not at
// all, so the row is not started without its image. The uri is taken by value and so lives in the
// coroutine frame.
Task<AgentError> create_check(AgentSession &s, uint32_t index, std::string uri) {
    std::vector<Varbind> values;
    values.push_back(integer_varbind(op_instance(kColEntryStatus, index), kRowCreateAndGo));
    values.push_back(string_varbind(op_instance(kColImageName, index), uri));
    co_return co_await agent_set(s, std::move(values));
}

Task<AgentError> set_row_status(AgentSession &s, uint32_t index, long row_status) {
    co_return co_await agent_set(s, std::vector<Varbind>(1, integer_varbind(op_instance(kColEntryStatus, index), row_status)));
}

// Sends the row status the policy asks for, hands it the agent's answer and repeats until it
// reports done. The loop has no limit of its own, so its end rests on RemovalPolicy. The caller
// gets the policy's final error, not the last answer.
Task<AgentError> remove_check(AgentSession &s, uint32_t index) {
    RemovalPolicy policy;
    RemovalSet next = policy.first();
    for (;;) {
        const AgentError answer =
            co_await set_row_status(s, index, next == RemovalSet::destroy ? kRowDestroy : kRowCreateAndWait);
        const RemovalStep step = policy.after(answer);
        if (step.done) co_return step.error;
        next = step.next;
    }
}

}  // namespace imagecheck
