// The load driver's runs; see load_runs.h.
#include "load_runs.h"

#include <chrono>
#include <string>
#include <thread>

namespace imgchk_load {

namespace {

using Clock = std::chrono::steady_clock;

// This and kDestroy are RowStatus values written to the entry_status column.
constexpr long kCreateAndGo = 4;
constexpr long kDestroy = 6;
// A value of the status column, unrelated to the RowStatus values above. final_status takes any
// other integer as final.
constexpr long kStatusInProgress = 1;
// Pause between two reads of a status that is still in progress.
constexpr auto kPollPause = std::chrono::milliseconds(2);
// No operation has more findings than the service keeps (at most 1,000,000).
constexpr int kMaxFindings = 1000001;

// Requests are counted once sent, whether or not they succeed. In a run without failures, sets
// equals creates plus refused_once plus destroys; gets covers both GET and GETNEXT.
struct Counts {
    uint64_t creates = 0;
    uint64_t refused_once = 0;
    uint64_t destroys = 0;
    uint64_t sets = 0;
    uint64_t gets = 0;
};

// Appends the operation index to a column, which names one instance or, for findings, the start of
// a group of them.
Oid with(const Oid &column, uint32_t index) {
    Oid out = column;
    out.push_back(index);
    return out;
}

// Returns false so that a caller can report and give up in one statement. Messages go to stderr,
// apart from the result lines.
bool fail(const std::string &what) {
    std::fprintf(stderr, "imgchk_load: %s\n", what.c_str());
    return false;
}

// Tells only whether a response came; the caller still has to look at error_status.
bool answered(const Exchange &e, const std::string &what) {
    if (e.answered) return true;
    return fail(what + ": " + e.problem);
}

// createAndGo with the image name; once more when the index still has the
// pending row of an earlier destroy.
bool create(AgentLink &link, const LoadOptions &o, const Columns &c, uint32_t index, Counts *counts) {
    const std::vector<SetVar> vars = {{with(c.entry_status, index), false, kCreateAndGo, {}},
                                      {with(c.image_name, index), true, 0, o.image}};
    const std::string what = "createAndGo of index " + std::to_string(index);
    // If the first SET meets a pending row and the second is accepted, sets grows by 2 and creates
    // and refused_once by 1 each.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Exchange e = link_set(link, vars);
        ++counts->sets;
        if (!answered(e, what)) return false;
        if (e.error_status == SNMP_ERR_NOERROR) {
            ++counts->creates;
            return true;
        }
        // Any other error is final at once, and on the second attempt inconsistentValue is as
        // well.
        if (e.error_status != SNMP_ERR_INCONSISTENTVALUE || attempt == 1)
            return fail(what + " refused with " + error_status_name(e.error_status) +
                        (attempt == 1 ? " when sent again" : ""));
        ++counts->refused_once;
    }
    return false;
}

// Sent once, with no second attempt: any refusal ends the run.
bool destroy(AgentLink &link, const Columns &c, uint32_t index, Counts *counts) {
    const Exchange e = link_set(link, {{with(c.entry_status, index), false, kDestroy, {}}});
    ++counts->sets;
    const std::string what = "destroy of index " + std::to_string(index);
    if (!answered(e, what)) return false;
    if (e.error_status != SNMP_ERR_NOERROR) return fail(what + " refused with " + error_status_name(e.error_status));
    ++counts->destroys;
    return true;
}

// Reads the status until it is final; false (with a message) when the
// service does not hold the check or it stays in progress past the bound.
bool final_status(AgentLink &link, const LoadOptions &o, const Columns &c, uint32_t index, long *status,
                  Counts *counts) {
    // A steady clock keeps the bound correct when the system time is changed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.wait_ms);
    const std::string what = "status of index " + std::to_string(index);
    for (;;) {
        const Exchange e = link_get(link, with(c.status, index));
        ++counts->gets;
        if (!answered(e, what)) return false;
        // Also guards values[0] below against an empty response.
        if (e.error_status != SNMP_ERR_NOERROR || e.values.size() != 1)
            return fail(what + ": GET answered " + error_status_name(e.error_status));
        const Value &v = e.values[0];
        // In SNMPv2c a GET for a missing instance still answers noError and marks the variable
        // with an exception type, so the error-status alone would not show it.
        if (v.type != ASN_INTEGER) return fail(what + ": no such instance after the create was accepted");
        if (v.integer != kStatusInProgress) {
            *status = v.integer;
            return true;
        }
        // Checked after the read, so the status is read at least once, and a final status that
        // arrives late is still accepted.
        if (Clock::now() >= deadline)
            return fail(what + ": still in progress after " + std::to_string(o.wait_ms) + " ms");
        std::this_thread::sleep_for(kPollPause);
    }
}

// "F.C:R,..." of the operation's findings in the agent's order, or "-".
bool findings(AgentLink &link, const Columns &c, uint32_t index, std::string *out, Counts *counts) {
    const Oid prefix = with(c.cap_req, index);
    // The prefix is not itself an instance, so the first GETNEXT returns the first finding below
    // it.
    Oid at = prefix;
    out->clear();
    for (int i = 0; i < kMaxFindings; ++i) {
        const Exchange e = link_getnext(link, at);
        ++counts->gets;
        if (!answered(e, "findings of index " + std::to_string(index))) return false;
        if (e.error_status != SNMP_ERR_NOERROR || e.values.size() != 1)
            return fail("findings of index " + std::to_string(index) + ": GETNEXT answered " +
                        error_status_name(e.error_status));
        const Value &v = e.values[0];
        // The walk ends at the first name outside this operation. The type is tested too because
        // at the end of the MIB view the agent repeats the requested name with an exception type,
        // which could still match the prefix.
        if (!has_prefix(v.name, prefix) || v.type != ASN_INTEGER) break;
        // Two arcs must follow the prefix, and both are read below.
        if (v.name.size() != prefix.size() + 2)
            return fail("findings of index " + std::to_string(index) + ": instance " + oid_text(v.name) +
                        " does not have three index arcs");
        // With index 5, an instance ending in 5.3.7 with value 2 is written as "3.7:2".
        if (!out->empty()) *out += ",";
        *out += std::to_string(v.name[prefix.size()]) + "." + std::to_string(v.name[prefix.size() + 1]) + ":" +
                std::to_string(v.integer);
        at = v.name;
    }
    // A placeholder keeps the findings field from being blank in the output line.
    if (out->empty()) *out = "-";
    return true;
}

// `count` is the number of rounds completed, which on failure is less than the number asked for.
// The flush makes the line visible at once even when the output is a pipe or file.
void summary(FILE *out, const char *mode, uint64_t count, const Counts &n, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(out,
                 "summary mode=%s count=%llu creates=%llu refused_once=%llu destroys=%llu sets=%llu gets=%llu "
                 "seconds=%.3f\n",
                 mode, static_cast<unsigned long long>(count), static_cast<unsigned long long>(n.creates),
                 static_cast<unsigned long long>(n.refused_once), static_cast<unsigned long long>(n.destroys),
                 static_cast<unsigned long long>(n.sets), static_cast<unsigned long long>(n.gets), seconds);
    std::fflush(out);
}

}  // namespace

Columns columns_below(const Oid &base) {
    auto column = [&](std::initializer_list<oid> suffix) {
        Oid out = base;
        out.insert(out.end(), suffix);
        return out;
    };
    // The values fill Columns by position, so their order must follow its fields. These are
    // columns without an instance; `with` adds the index later.
    return {column({1, 1, 1, 1, 2}), column({1, 1, 1, 1, 3}), column({1, 1, 1, 1, 4}), column({1, 1, 2, 1, 5})};
}

int run_cycles(AgentLink &link, const LoadOptions &o, const Columns &c, FILE *out) {
    Counts counts;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < o.count; ++i) {
        // Indexes repeat in turn: with first 10 and indexes 4, round 5 uses 10 + 5 % 4 = 11.
        // Coming back to an index is what can make create meet a pending row.
        const uint32_t index = o.first + static_cast<uint32_t>(i % o.indexes);
        if (!create(link, o, c, index, &counts) || !destroy(link, c, index, &counts)) {
            summary(out, "cycles", i, counts, start);
            return 1;
        }
    }
    summary(out, "cycles", o.count, counts, start);
    return 0;
}

int run_checks(AgentLink &link, const LoadOptions &o, const Columns &c, FILE *out) {
    Counts counts;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < o.count; ++i) {
        // Each check has its own index; parse_load_options has already ensured that the last one
        // fits in 32 bits.
        const uint32_t index = o.first + static_cast<uint32_t>(i);
        long status = 0;
        std::string keys;
        // The order matters: findings are read once the status is final, and the row must exist
        // until both have been read, so destroy comes last.
        if (!create(link, o, c, index, &counts) || !final_status(link, o, c, index, &status, &counts) ||
            !findings(link, c, index, &keys, &counts)) {
            // Passing i leaves out the failed check: if the second of three fails, the summary
            // says count=1.
            summary(out, "checks", i, counts, start);
            return 1;
        }
        // Printed before the destroy, so the result is kept even if the destroy then fails.
        std::fprintf(out, "check index=%u status=%ld findings=%s\n", index, status, keys.c_str());
        if (!destroy(link, c, index, &counts)) {
            summary(out, "checks", i, counts, start);
            return 1;
        }
    }
    summary(out, "checks", o.count, counts, start);
    return 0;
}

}  // namespace imgchk_load
