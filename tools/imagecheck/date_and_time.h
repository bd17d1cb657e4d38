// A check's times as the agent sends them and as the command prints them:
// SNMP DateAndTime octets (SNMPv2-TC, 8 or 11 bytes; a zero-length value for
// a time the check does not have yet) read into milliseconds since the epoch
// in UTC, and those printed as ISO 8601 UTC with deci-seconds
// ("2026-12-25T16:44:56.7Z"), the precision DateAndTime carries. Pure
// functions; agent_checks reads with them, the formatters print with them.
#ifndef TOOLS_IMAGECHECK_DATE_AND_TIME_H
#define TOOLS_IMAGECHECK_DATE_AND_TIME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imagecheck {

struct DateAndTimeRead {
    bool ok = false;                // false: the octets are no DateAndTime
    std::optional<int64_t> utc_ms;  // nullopt for the zero-length value
};

// The 11-byte form is turned to UTC by its offset; the 8-byte form carries no
// zone and is read as UTC (the module always sends the 11-byte UTC form).
// Fields out of DateAndTime's ranges (month 13, day 31 of April, an offset
// of 15 hours) make it no DateAndTime.
DateAndTimeRead read_date_and_time(std::string_view octets);

// "2026-12-25T16:44:56.7Z": the tenth of a second below `utc_ms`.
std::string iso8601_utc(int64_t utc_ms);

// The manager's wall clock, in milliseconds since the epoch.
int64_t wall_clock_ms();

}  // namespace imagecheck

#endif
