// The printer's lines for module-style records and for any other payload.
#include "history_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform::trace {
namespace {

// Pins the time zone, so that the timestamps written out in the expected lines hold on a machine
// in any zone.
class HistoryLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument replaces a TZ already in the environment; tzset then makes the C
        // library take the new value over before a test converts a time.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// A record as the MIB module writes it: level word, text, NUL.
HistoryRecord module_record(uint32_t level, const std::string &text) {
    HistoryRecord record;
    record.sequence = 42;
    record.time_sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    record.time_nsec = 123456789;
    record.pid = 4321;
    record.event_class = 0x730000;
    // resize fills with zero bytes, so the byte after the text is already the closing NUL; an
    // empty text still gives 5 bytes.
    record.payload.resize(4 + text.size() + 1);
    std::memcpy(record.payload.data(), &level, 4);
    std::memcpy(record.payload.data() + 4, text.data(), text.size());
    record.full_length = static_cast<uint32_t>(record.payload.size());
    return record;
}

// Keeps the header values of module_record and swaps only the payload, so a test can hand the
// printer bytes that break the level, text, NUL layout.
HistoryRecord raw_record(const std::string &bytes) {
    HistoryRecord record = module_record(0, "");
    record.payload.assign(bytes.begin(), bytes.end());
    record.full_length = static_cast<uint32_t>(bytes.size());
    return record;
}

TEST_F(HistoryLineTest, ModuleRecordOfThreeCharacters) {
    const HistoryRecord record = module_record(101, "abc");
    ASSERT_EQ(record.payload.size(), 8u);
    EXPECT_EQ(module_record_level(record), 101u);
    // The 123456789 nanoseconds show as .123456: the digits past the microsecond are dropped,
    // where rounding would give .123457.
    EXPECT_EQ(history_line(record), "42 2023-11-14 22:13:20.123456 pid=4321 class=0x730000 level=101 abc");
}

TEST_F(HistoryLineTest, ModuleTextIsEscapedToOneLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // One newline at the very end is dropped and the others are escaped: "two\nlines\n\n" loses
    // its last newline and shows the two before it as \n. A backslash is doubled, so an escape can
    // be told from text that held one.
    const Case cases[] = {
        {"get_vorlanImageCheckOpTable: index 7\n", "get_vorlanImageCheckOpTable: index 7"},
        {"two\nlines\n\n", "two\\nlines\\n"},
        {"tab\there\r", "tab\\there\\r"},
        {"back\\slash", "back\\\\slash"},
        {"\x01\x7f\xff", "\\x01\\x7f\\xff"},
        {"", ""},
    };
    for (const Case &c : cases) {
        const std::string line = history_line(module_record(100, c.text));
        EXPECT_EQ(line.substr(line.find("level=")), "level=100 " + c.shown) << c.shown;
    }
}

TEST_F(HistoryLineTest, OtherPayloadsAreShownAsBytes) {
    struct Case {
        const char *name;
        std::string payload;
        std::string shown;
    };
    // The explicit lengths matter, since a std::string made from the bare literal would stop at
    // its first NUL. The first byte 0x65 is the letter e, which is why a level word of 101 shows
    // as e\x00\x00\x00 here.
    const Case cases[] = {
        {"empty", "", "bytes=0"},
        {"level word only", std::string("\x65\0\0\0", 4), "bytes=4 e\\x00\\x00\\x00"},
        {"no NUL at the end", std::string("\x65\0\0\0abc", 7), "bytes=7 e\\x00\\x00\\x00abc"},
        {"NUL inside the text", std::string("\x65\0\0\0a\0b\0", 8), "bytes=8 e\\x00\\x00\\x00a\\x00b\\x00"},
        {"plain text", "hello\n", "bytes=6 hello\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HistoryRecord record = raw_record(c.payload);
        EXPECT_FALSE(module_record_level(record).has_value());
        const std::string line = history_line(record);
        EXPECT_EQ(line.substr(line.find("bytes=")), c.shown);
    }
}

TEST_F(HistoryLineTest, CutRecordSaysHowLongItWas) {
    HistoryRecord record = raw_record(std::string(1024, 'x'));
    record.full_length = 5000;
    const std::string line = history_line(record);
    EXPECT_NE(line.find("bytes=1024 xxx"), std::string::npos);
    EXPECT_TRUE(line.ends_with(" (cut from 5000 bytes)")) << line;
}

}  // namespace
}  // namespace platform::trace
