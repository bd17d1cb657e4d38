// Random operation indexes: always inside the range, and spread.
#include <gtest/gtest.h>

#include <set>

#include "index_choice.h"

namespace imagecheck {
namespace {

TEST(IndexFromBits, StaysInsideTheRange) {
    const uint64_t span = uint64_t{kLastChosenIndex} - kFirstChosenIndex + 1;
    const struct {
        uint64_t bits;
        uint32_t expected;
    } cases[] = {
        {0, kFirstChosenIndex},
        {span - 1, kLastChosenIndex},
        {span, kFirstChosenIndex},  // wraps, never 0 or past the top
        {UINT64_MAX, static_cast<uint32_t>(kFirstChosenIndex + UINT64_MAX % span)},
    };
    for (const auto &c : cases) EXPECT_EQ(index_from_bits(c.bits), c.expected) << c.bits;
}

TEST(RandomIndexSource, DrawsDifferentIndexesInRange) {
    IndexSource next = random_index_source();
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        const uint32_t index = next();
        EXPECT_GE(index, kFirstChosenIndex);
        EXPECT_LE(index, kLastChosenIndex);
        seen.insert(index);
    }
    EXPECT_GT(seen.size(), 60u) << "the source repeats itself";
}

}  // namespace
}  // namespace imagecheck
