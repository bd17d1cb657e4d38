// The trace facility's C calls as the agent makes them, in a process whose
// settings file (written by main before the first call) names a history in a
// temporary folder and sets the guards.
#include "sdwrap_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "history_line.h"
#include "history_ring.h"
#include "trace_test_support.h"

namespace {

using platform::trace::HistoryRecord;
using platform::trace::HistoryRing;

// Points at the folder that main keeps on its stack, and stays null until main sets it, so no test
// or helper may use it earlier.
trace_test::TempDir *g_dir = nullptr;

// One of the two classes that main's settings keep in the history; the other is 5.
constexpr uint32_t kModuleClass = 0x730000;

// A function and not a constant, because g_dir is still null during static initialisation.
std::string history_path() { return g_dir->file("run/trace-history"); }

// Opens the ring file anew on each call, so it sees what has reached the file by then. A failed
// open fails the test but still returns an empty list, so callers must check for that before they
// use back().
std::vector<HistoryRecord> stored_records() {
    std::string error;
    auto ring = HistoryRing::open_for_read(history_path(), &error);
    EXPECT_NE(ring, nullptr) << error;
    return ring ? ring->records() : std::vector<HistoryRecord>{};
}

// The level sits in the first four bytes and the text follows at once, so a record is passed as 4
// bytes plus the text and its NUL, not as the whole struct.
struct ModuleRecord {
    uint32_t level;
    char text[512];
};

TEST(SdwrapTraceTest, HistoryGuardFollowsClassesAndLevels) {
    struct Case {
        uint32_t event_class;
        uint32_t level;
        bool kept;
    };
    // Class and level must both be listed: {5, 101} fails on its level alone and {6, 100} on its
    // class alone.
    const Case cases[] = {
        {kModuleClass, 100, true}, {kModuleClass, 101, false}, {5, 100, true},
        {5, 101, false},           {6, 100, false},            {0, 0, false},
    };
    for (const Case &c : cases) {
        // The history guard answers 0 for "keep", the reverse of sdwrap_chk_int below, where
        // nonzero means "print".
        EXPECT_EQ(sdwrap_hist_event_subtype_check(c.event_class, c.level) == 0, c.kept)
            << std::hex << c.event_class << std::dec << "/" << c.level;
    }
}

TEST(SdwrapTraceTest, DebugGuardFollowsLevels) {
    // Level 100 is listed for the history but not for the debug print, so this row fails if the
    // two lists are mixed up.
    const std::pair<uint32_t, bool> cases[] = {{101, true}, {7, true}, {100, false}, {0, false}};
    for (const auto &[level, printed] : cases) EXPECT_EQ(sdwrap_chk_int(level, 0, 0, 1) != 0, printed) << level;
}

TEST(SdwrapTraceTest, ModuleRecordIsStoredWithItsLength) {
    ModuleRecord record{100, "abc"};
    // 4 for the level, 3 for "abc" and 1 for the NUL make 8.
    const uint32_t length = 4 + std::strlen(record.text) + 1;
    ASSERT_EQ(length, 8u);
    ASSERT_EQ(sdwrap_hist_event_subtype_check(kModuleClass, 100), 0);
    ASSERT_EQ(sdwrap_hist_event(kModuleClass, length, &record), 0);

    std::string error;
    auto ring = HistoryRing::open_for_read(history_path(), &error);
    ASSERT_NE(ring, nullptr) << error;
    EXPECT_EQ(ring->slot_count(), 16u) << "trace.history.records";
    const auto records = ring->records();
    ASSERT_FALSE(records.empty());
    // The newest record is at the back. Another test writes to the same ring, so the record is not
    // assumed to be the only one.
    const HistoryRecord &last = records.back();
    EXPECT_EQ(last.event_class, kModuleClass);
    EXPECT_EQ(last.payload.size(), 8u);
    EXPECT_EQ(last.pid, static_cast<uint32_t>(getpid()));
    const std::string line = platform::trace::history_line(last);
    EXPECT_TRUE(line.ends_with(" class=0x730000 level=100 abc")) << line;
}

TEST(SdwrapTraceTest, RecordsThatCannotBeKeptAsGivenAreCutOrRefused) {
    std::string big(3000, 'z');
    // An oversized record still returns 0: its payload is cut to kHistoryMaxPayload, while
    // full_length keeps the 3000 bytes that were offered.
    ASSERT_EQ(sdwrap_hist_event(5, static_cast<uint32_t>(big.size()), big.data()), 0);
    auto records = stored_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().payload.size(), platform::trace::kHistoryMaxPayload);
    EXPECT_EQ(records.back().full_length, 3000u);

    // Comparing counts works only while the ring has free slots. One pass of these tests stores
    // two records in 16 slots; once the ring was full, a wrongly stored record would not raise the
    // count.
    const size_t before = records.size();
    EXPECT_NE(sdwrap_hist_event(kModuleClass, 8, nullptr), 0);
    EXPECT_NE(sdwrap_hist_event(6, 3, "abc"), 0) << "class 6 is not recorded";
    EXPECT_EQ(stored_records().size(), before);
}

int print_and_capture(std::string *out, const sdwrap_dbg_modname_t *name, const char *format, const char *text,
                      int number) {
    // The capture must exist before buginf writes; text() then puts standard error back before it
    // reads the file.
    trace_test::StderrCapture capture(g_dir->file("stderr"));
    // Both arguments are passed for every format; one with only "%s" ignores the number, as printf
    // rules allow.
    const int wrote = buginf(1, name, 0, format, text, number);
    *out = capture.text();
    return wrote;
}

TEST(SdwrapTraceTest, BuginfWritesOneWholeLineWithTheModuleName) {
    const sdwrap_dbg_modname_t agent = {"snmpd"};
    sdwrap_dbg_modname_t unterminated;
    // Fills the whole array and leaves no NUL, so the print has to stop at the array's end, after
    // 32 bytes.
    std::memset(unterminated.name, 'n', sizeof(unterminated.name));
    const std::string long_text(3000, 'L');
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the
    // 'e' of "ent" would become part of \x1b.
    const sdwrap_dbg_modname_t controlled = {"ag\x1b" "ent"};
    const std::string control_text(1500, '\x01');
    std::string escaped_control_text;
    // Each byte grows to four characters, so 1500 bytes become 6000 in the output.
    for (size_t i = 0; i < control_text.size(); ++i) escaped_control_text += "\\x01";
    struct Case {
        const char *name;
        const sdwrap_dbg_modname_t *modname;
        const char *format;
        const char *text;
        int number;
        std::string expected;
    };
    // In the "empty text" row, "%.0d" with the value 0 prints no digits, so only the prefix and
    // the added newline remain.
    const Case cases[] = {
        {"newline added", &agent, "%s%d", "abc", 7, "snmpd: abc7\n"},
        {"newline kept", &agent, "%s %d\n", "line", 7, "snmpd: line 7\n"},
        {"empty text", &agent, "%s%.0d", "", 0, "snmpd: \n"},
        {"longer than any buffer", &agent, "%s%d", long_text.c_str(), 7, "snmpd: " + long_text + "7\n"},
        {"name without NUL", &unterminated, "%s%d", "x", 7, std::string(32, 'n') + ": x7\n"},
        {"no name", nullptr, "%s%d", "x", 7, "?: x7\n"},
        // Arguments cannot end the line or forge another: every byte that is
        // not printable is escaped, only the line's own final newline stays.
        {"newline in an argument", &agent, "%s %d\n", "a.img\nimagecheckd: operation 1: DELETE accepted", 7,
         "snmpd: a.img\\nimagecheckd: operation 1: DELETE accepted 7\n"},
        {"control bytes and backslash", &agent, "%s%d", "\x1b[2J\\\t\r\x7f\xc3\xa9", 7,
         "snmpd: \\x1b[2J\\\\\\t\\r\\x7f\\xc3\\xa9" "7\n"},
        {"argument ending in a newline", &agent, "%s", "last\n\n", 0, "snmpd: last\\n\n"},
        {"name with a control byte", &controlled, "%s%d", "x", 7, "ag\\x1bent: x7\n"},
        {"escaped beyond any buffer", &agent, "%s%d", control_text.c_str(), 7,
         "snmpd: " + escaped_control_text + "7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const int wrote = print_and_capture(&out, c.modname, c.format, c.text, c.number);
        EXPECT_EQ(out, c.expected);
        // The return value counts the whole line with prefix, escapes and newline: 12 for "snmpd:
        // abc7\n".
        EXPECT_EQ(wrote, static_cast<int>(c.expected.size()));
    }
}

}  // namespace

int main(int argc, char **argv) {
    trace_test::TempDir dir;
    // Must come before history_path() is called for the settings text below.
    g_dir = &dir;
    const std::string conf = dir.file("platform.conf");
    trace_test::write_file(conf,
                           "trace.history.file = " + history_path() +
                               "\n"
                               "trace.history.records = 16\n"
                               "trace.history.classes = 0x730000, 5\n"
                               "trace.history.levels = 100\n"
                               "trace.debug.levels = 101,7\n");
    // The settings are read once per process, so a change to this variable after the first trace
    // call would have no effect.
    setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
