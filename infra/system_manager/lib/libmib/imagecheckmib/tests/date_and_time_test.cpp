/*
 * Checks the conversion of epoch milliseconds to DateAndTime octets and the joining of two 32-bit
 * words into such a count.
 */
#include "image_check_date_and_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    uint64_t ms;
    std::vector<unsigned char> expected;  // empty: the zero-length value
};

TEST(DateAndTime, ElevenBytesInUtcOrNone) {
    // The year takes two octets, high first: 0x07, 0xea is 7 * 256 + 234 = 2026. The eighth octet
    // holds tenths, so 789 ms gives 7.
    const Case cases[] = {
        {0, {}},
        {1, {0x07, 0xb2, 1, 1, 0, 0, 0, 0, '+', 0, 0}},                // 1970-01-01 00:00:00.001
        {1798217096789ULL, {0x07, 0xea, 12, 25, 16, 44, 56, 7, '+', 0, 0}},  // 2026-12-25 16:44:56.789
        {951782400000ULL, {0x07, 0xd0, 2, 29, 0, 0, 0, 0, '+', 0, 0}},   // a leap day
    };
    for (const Case &c : cases) {
        unsigned char out[kImageCheckDateAndTimeSize] = {};
        const size_t length = image_check_date_and_time(c.ms, out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + length), c.expected) << c.ms;
    }
}

TEST(DateAndTime, MillisecondsFromTwoWords) {
    EXPECT_EQ(image_check_ms_of(0, 0), 0u);
    // The first word is the high one: 0x1a2 shifted left by 32 bits, plus 0xb3c4d5e6.
    EXPECT_EQ(image_check_ms_of(0x1a2, 0xb3c4d5e6), 0x1a2b3c4d5e6ULL);
}

}  // namespace
