// A check's times: DateAndTime octets as agents send them, read into UTC,
// and the ISO 8601 text the command prints.
#include <gtest/gtest.h>

#include "date_and_time.h"

namespace imagecheck {
namespace {

std::string octets(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

constexpr int64_t kChristmas = 1798217096700;  // 2026-12-25T16:44:56.7Z

struct ReadCase {
    const char *name;
    std::string in;
    bool ok;
    std::optional<int64_t> utc_ms;
};

const ReadCase kReads[] = {
    {"the module's 11-byte UTC form", octets({0x07, 0xea, 12, 25, 16, 44, 56, 7, '+', 0, 0}), true, kChristmas},
    {"zero-length: no such time yet", "", true, std::nullopt},
    {"an offset east of UTC is taken off", octets({0x07, 0xea, 12, 25, 18, 14, 56, 7, '+', 1, 30}), true, kChristmas},
    {"an offset west of UTC is added", octets({0x07, 0xea, 12, 25, 11, 44, 56, 7, '-', 5, 0}), true, kChristmas},
    {"the 8-byte form is read as UTC", octets({0x07, 0xea, 12, 25, 16, 44, 56, 7}), true, kChristmas},
    {"29 February of a leap year", octets({0x07, 0xe8, 2, 29, 0, 0, 0, 0, '+', 0, 0}), true, 1709164800000},
    {"29 February of another year", octets({0x07, 0xe9, 2, 29, 0, 0, 0, 0, '+', 0, 0}), false, std::nullopt},
    {"31 April", octets({0x07, 0xea, 4, 31, 0, 0, 0, 0, '+', 0, 0}), false, std::nullopt},
    {"month 13", octets({0x07, 0xea, 13, 1, 0, 0, 0, 0, '+', 0, 0}), false, std::nullopt},
    {"month 0", octets({0x07, 0xea, 0, 1, 0, 0, 0, 0, '+', 0, 0}), false, std::nullopt},
    {"hour 24", octets({0x07, 0xea, 1, 1, 24, 0, 0, 0, '+', 0, 0}), false, std::nullopt},
    {"deci-seconds 10", octets({0x07, 0xea, 1, 1, 0, 0, 0, 10, '+', 0, 0}), false, std::nullopt},
    {"a direction other than + or -", octets({0x07, 0xea, 1, 1, 0, 0, 0, 0, 'Z', 0, 0}), false, std::nullopt},
    {"an offset of 15 hours", octets({0x07, 0xea, 1, 1, 0, 0, 0, 0, '+', 15, 0}), false, std::nullopt},
    {"offset minutes 60", octets({0x07, 0xea, 1, 1, 0, 0, 0, 0, '+', 0, 60}), false, std::nullopt},
    {"9 bytes", octets({0x07, 0xea, 12, 25, 16, 44, 56, 7, '+'}), false, std::nullopt},
    {"a Unix time in text", "1798217096", false, std::nullopt},
};

TEST(DateAndTime, Reads) {
    for (const ReadCase &c : kReads) {
        const DateAndTimeRead got = read_date_and_time(c.in);
        EXPECT_EQ(got.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got.utc_ms, c.utc_ms) << c.name;
        }
    }
}

TEST(DateAndTime, Iso8601InUtcWithTenthsOfASecond) {
    const struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {kChristmas, "2026-12-25T16:44:56.7Z"},
        {kChristmas + 99, "2026-12-25T16:44:56.7Z"},  // the tenth below, as DateAndTime keeps it
        {0, "1970-01-01T00:00:00.0Z"},
        {1709164800000 - 1, "2024-02-28T23:59:59.9Z"},
        {-1000, "1969-12-31T23:59:59.0Z"},
        {-1, "1969-12-31T23:59:59.9Z"},
    };
    for (const auto &c : cases) EXPECT_EQ(iso8601_utc(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace imagecheck
