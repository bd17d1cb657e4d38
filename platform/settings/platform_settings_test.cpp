#include "platform_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformSettings, ParsesKeysValuesAndReportsBadLines) {
    std::string errors;
    auto values = platform::parse_settings(
        "# comment\n\n channel.socket = /tmp/x.sock \ntrace.debug.levels=100,101\nno equals here\nBad Key = 1\n",
        &errors);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values["channel.socket"], "/tmp/x.sock");
    EXPECT_EQ(values["trace.debug.levels"], "100,101");
    EXPECT_NE(errors.find("line 5: expected key = value"), std::string::npos);
    EXPECT_NE(errors.find("line 6: bad key"), std::string::npos);
}

TEST(PlatformSettings, RefusesOverlongLines) {
    std::string errors;
    auto values = platform::parse_settings("a = " + std::string(2000, 'x') + "\nb = 2\n", &errors);
    EXPECT_EQ(values.count("a"), 0u);
    EXPECT_EQ(values["b"], "2");
    EXPECT_NE(errors.find("line too long"), std::string::npos);
}

TEST(PlatformSettings, NumberSets) {
    struct Case {
        const char *text;
        bool valid;
        bool all;
        std::vector<uint32_t> in, out;
    };
    const Case cases[] = {
        {"*", true, true, {0, 100, 0xffffffffu}, {}},
        {"none", true, false, {}, {100, 101}},
        {"100", true, false, {100}, {101}},
        {"100, 0x65", true, false, {100, 101}, {102}},
        {"-1", false, false, {}, {}},
        {"4294967296", false, false, {}, {}},
        {"10,x", false, false, {}, {}},
        {"050", true, false, {50}, {40}},  // decimal, never octal
        {"0X1f", true, false, {31}, {}},
        {"+5", false, false, {}, {}},
        {"5,", false, false, {}, {}},
        {"1,,2", false, false, {}, {}},
        {"0x", false, false, {}, {}},
        {"0000000001027521605", true, false, {1027521605u}, {}},
        {"0x00000000ffffffff", true, false, {0xffffffffu}, {}},
        {"\v5", false, false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto set = platform::parse_number_set(c.text);
        ASSERT_EQ(set.has_value(), c.valid);
        if (!set) continue;
        EXPECT_EQ(set->all, c.all);
        for (uint32_t v : c.in) EXPECT_TRUE(set->contains(v)) << v;
        for (uint32_t v : c.out) EXPECT_FALSE(set->contains(v)) << v;
    }
}

}  // namespace
