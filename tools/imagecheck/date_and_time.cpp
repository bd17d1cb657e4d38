// DateAndTime octets and ISO 8601 text; see date_and_time.h.
#include "date_and_time.h"

#include <chrono>
#include <cstdio>

namespace imagecheck {

namespace {

// Turns DateAndTime octets into milliseconds since 1970 in UTC, and such milliseconds into text.
// Reading checks the fields, converts the date to a day number, adds the time of day and takes off
// the zone offset; printing splits the milliseconds again with the inverse day arithmetic. Both
// directions use integers only and keep no state, so they can be called in any order.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1..12, since it indexes the table; the reader tests the month before it calls
// this.
int days_in(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil), so no time_t or time zone is involved.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 gives era 4 and doe 135080: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Rounds down where C++ division rounds toward zero: -1 by 100 gives -1, not 0. Times before 1970
// need this.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

DateAndTimeRead read_date_and_time(std::string_view octets) {
    DateAndTimeRead out;
    if (octets.empty()) {
        out.ok = true;
        return out;
    }
    if (octets.size() != 8 && octets.size() != 11) return out;
    // Octets go through unsigned char, as a plain char may be signed: 0x07 0xEA must give 7 * 256
    // + 234 = 2026.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(octets[i]); };
    const int year = b(0) << 8 | b(1);
    const int month = b(2), day = b(3), hour = b(4), minute = b(5), second = b(6), deci = b(7);
    // The month is tested before days_in uses it. Second 60, a leap second, is accepted and counts
    // as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 || second > 60 ||
        deci > 9)
        return out;
    int64_t offset_minutes = 0;
    if (octets.size() == 11) {
        const unsigned char direction = b(8);
        const int off_hours = b(9), off_minutes = b(10);
        // SNMPv2-TC says 0..13 hours; zones of +14 exist, so those are taken too
        if ((direction != '+' && direction != '-') || off_hours > 14 || off_minutes > 59) return out;
        offset_minutes = (direction == '+' ? 1 : -1) * (off_hours * 60 + off_minutes);
    }
    const int64_t local_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Local time is ahead of UTC for '+', so the offset is subtracted: 12:00 at +02:00 becomes
    // 10:00 UTC.
    out.utc_ms = (local_seconds - offset_minutes * 60) * 1000 + deci * 100;
    out.ok = true;
    return out;
}

std::string iso8601_utc(int64_t utc_ms) {
    // Each division rounds down, so the parts stay non-negative: -1 ms gives deci -1 and seconds
    // -1, printed as 23:59:59.9 on 1969-12-31.
    const int64_t deci = floor_div(utc_ms, 100);
    const int64_t seconds = floor_div(deci, 10);
    const int64_t days = floor_div(seconds, 86400);
    const int64_t in_day = seconds - days * 86400;
    // civil_from_days, the inverse of days_from_civil
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which the next line
    // moves to the following year.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    char text[96];
    std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60),
                  static_cast<long long>(deci - seconds * 10));
    return text;
}

int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace imagecheck
