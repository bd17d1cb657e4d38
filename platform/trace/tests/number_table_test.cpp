// The guards' tables answer every number as the settings' set does: in the
// directly indexed range and beyond it, at its edges, for "*", "none", a
// few members and more members than the table keeps beside the bits.
#include "number_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::NumberSet;
using platform::parse_number_set;
using platform::trace::NumberTable;

TEST(NumberTableTest, AnswersAsTheSetOfTheSettings) {
    const std::vector<std::string> lists = {
        "*", "none", "100,101", "0", "255", "256", "0,63,64,127,128,255,256,257",
        "0x730000", "0x730000,5", "300,400,500,600", "300,400,500,600,700", "4294967295,1,0x10000",
    };
    const std::vector<uint32_t> probes = {0,   1,   5,   63,  64,  99,       100,        101,        127,
                                          128, 254, 255, 256, 257, 300,      600,        700,        701,
                                          0x10000,  0x730000, 0x730001, 4294967294u, 4294967295u};
    for (const std::string &list : lists) {
        const auto set = parse_number_set(list);
        ASSERT_TRUE(set.has_value()) << list;
        const NumberTable table(*set);
        EXPECT_EQ(table.all(), set->all) << list;
        for (uint32_t probe : probes) EXPECT_EQ(table.contains(probe), set->contains(probe)) << list << " " << probe;
    }
}

}  // namespace
