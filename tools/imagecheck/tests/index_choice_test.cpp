// Choice of the lowest free operation index.
#include <gtest/gtest.h>

#include "index_choice.h"

namespace imagecheck {
namespace {

struct IndexCase {
    const char *name;
    std::vector<uint32_t> listed;
    std::set<uint32_t> given_up;
    uint32_t expected;
};

const IndexCase kIndexCases[] = {
    {"nothing listed", {}, {}, 1},
    {"a gap is reused", {1, 2, 4}, {}, 3},
    {"unsorted with duplicates", {3, 1, 2, 2, 1}, {}, 4},
    {"high indexes leave 1 free", {7, 4000000000u}, {}, 1},
    {"given up ones are skipped", {1}, {2, 3}, 4},
    {"given up and listed overlap", {2, 3}, {1, 3}, 4},
    {"index 0 is never chosen", {0}, {}, 1},
    {"top of the range", {UINT32_MAX - 1}, {}, 1},
};

TEST(LowestFreeIndex, Cases) {
    for (const IndexCase &c : kIndexCases)
        EXPECT_EQ(lowest_free_index(c.listed, c.given_up), c.expected) << c.name;
}

}  // namespace
}  // namespace imagecheck
