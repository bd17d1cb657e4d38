// A check's summary columns as the agent answers them (start and end time,
// strict and loose counts, a failed check's reason), read into CheckSummary.
// Values of another type, or times that are no DateAndTime, are refused in
// words, never guessed at. An agent of an earlier version serves no summary
// table: a GET of a row answers noSuchObject and a walk of a column ends at
// once, and the summary stays unread (no error). Pure; agent_checks calls it.
#ifndef TOOLS_IMAGECHECK_CHECK_SUMMARY_H
#define TOOLS_IMAGECHECK_CHECK_SUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check_report.h"
#include "varbind.h"

namespace imagecheck {

// The columns a listing walks (start, end, strict, loose), and those a GET of
// one check's row reads (the reason as well), in that order.
const std::vector<oid> &summary_list_columns();
const std::vector<oid> &summary_row_columns();

// Takes `v`, the value of summary column `column`, into `summary`: empty, or
// what is wrong with it ("an INTEGER for vorlanImageCheckStartTime.7, not an
// OCTET STRING").
std::string take_summary_value(oid column, const Varbind &v, CheckSummary *summary);

// One check's summary from the answer to a GET of summary_row_columns(), in
// that order. An exception for any column (noSuchObject: no summary table;
// noSuchInstance: the row is gone) leaves it unread.
std::string summary_from_row(const std::vector<Varbind> &values, CheckSummary *summary);

// The summaries of a listing, walked column by column beside the operation
// table: a check gets its summary when every column of summary_list_columns()
// had a value for it (a row made or removed between the walks has none).
class SummaryWalk {
public:
    // `v` of column `column` for check `index`; what is wrong with it, or empty.
    std::string add(oid column, uint32_t index, const Varbind &v);
    // Puts the complete summaries into the listed checks; the others stay unread.
    void finish(std::map<uint32_t, ListedCheck> *checks) const;

private:
    std::map<uint32_t, std::pair<unsigned, CheckSummary>> rows_;
};

}  // namespace imagecheck

#endif
