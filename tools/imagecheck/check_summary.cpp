// The summary columns of a check; see check_summary.h.
#include "check_summary.h"

#include <cstdio>

#include "date_and_time.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

// Turns the varbinds of summary columns into CheckSummary records, for one row in summary_from_row
// or for many in SummaryWalk. Both pass each value through take_summary_value, which returns an
// empty string on success and the problem in words otherwise. SummaryWalk gathers values by index
// in rows_ with add(); finish() then copies the complete rows into the checks, so it belongs after
// the last add().
const char *type_words(unsigned char type) {
    switch (type) {
    case ASN_INTEGER: return "an INTEGER";
    case ASN_OCTET_STR: return "an OCTET STRING";
    case ASN_GAUGE: return "a Gauge32";
    default: return "a value of another type";
    }
}

// Octets 0x07 0xe8 give "07 e8". The unsigned char keeps octets from 0x80 up from being
// sign-extended into more than two digits.
std::string hex(const std::string &octets) {
    std::string out;
    for (unsigned char c : octets) {
        char two[4];
        std::snprintf(two, sizeof(two), "%s%02x", out.empty() ? "" : " ", c);
        out += two;
    }
    return out;
}

// The column number must be smaller than the bit width of unsigned, or the shift is undefined.
unsigned column_bit(oid column) {
    return 1u << column;
}

}  // namespace

const std::vector<oid> &summary_list_columns() {
    static const std::vector<oid> columns = {kColStartTime, kColEndTime, kColStrictCount, kColLooseCount};
    return columns;
}

const std::vector<oid> &summary_row_columns() {
    static const std::vector<oid> columns = {kColStartTime, kColEndTime, kColStrictCount, kColLooseCount,
                                             kColFailureReason};
    return columns;
}

std::string take_summary_value(oid column, const Varbind &v, CheckSummary *summary) {
    const bool time = column == kColStartTime || column == kColEndTime;
    const bool count = column == kColStrictCount || column == kColLooseCount;
    const unsigned char want = count ? ASN_GAUGE : ASN_OCTET_STR;
    // The type is settled before v.text or v.integer is read.
    if (v.type != want)
        return std::string(type_words(v.type)) + " for " + object_name(v.name) + ", not " + type_words(want);
    if (time) {
        const DateAndTimeRead t = read_date_and_time(v.text);
        if (!t.ok) return object_name(v.name) + " = " + hex(v.text) + ", which is no DateAndTime";
        (column == kColStartTime ? summary->start_ms : summary->end_ms) = t.utc_ms;
    } else if (count) {
        // a Gauge32 comes as an unsigned long; on a 32-bit manager as a long
        const auto n = static_cast<uint32_t>(static_cast<unsigned long>(v.integer));
        (column == kColStrictCount ? summary->strict : summary->loose) = n;
    } else {
        summary->reason = v.text;
    }
    return "";
}

std::string summary_from_row(const std::vector<Varbind> &values, CheckSummary *summary) {
    *summary = CheckSummary{};
    const std::vector<oid> &columns = summary_row_columns();
    if (values.size() != columns.size())
        return std::to_string(values.size()) + " summary values for " + std::to_string(columns.size());
    // An exception in any column means there is no summary to read, which is no error: the caller
    // gets the cleared summary with read false.
    for (const Varbind &v : values)
        if (is_exception(v)) return "";
    // Filled apart from *summary, so a wrong value in a later column leaves the caller an empty
    // summary, not half of one.
    CheckSummary read;
    for (size_t i = 0; i < columns.size(); ++i)
        if (std::string wrong = take_summary_value(columns[i], values[i], &read); !wrong.empty()) return wrong;
    read.read = true;
    *summary = read;
    return "";
}

std::string SummaryWalk::add(oid column, uint32_t index, const Varbind &v) {
    // The first value of an index creates its row with no bits set; a wrong value sets none, so
    // that column counts as not seen.
    auto &[seen, summary] = rows_[index];
    std::string wrong = take_summary_value(column, v, &summary);
    if (wrong.empty()) seen |= column_bit(column);
    return wrong;
}

void SummaryWalk::finish(std::map<uint32_t, ListedCheck> *checks) const {
    unsigned every = 0;
    for (oid column : summary_list_columns()) every |= column_bit(column);
    for (auto &[index, check] : *checks) {
        const auto row = rows_.find(index);
        check.summary = CheckSummary{};
        // A row with three of the four columns differs from the full mask, so its check keeps the
        // empty summary.
        if (row == rows_.end() || row->second.first != every) continue;
        check.summary = row->second.second;
        check.summary.read = true;
    }
}

}  // namespace imagecheck
