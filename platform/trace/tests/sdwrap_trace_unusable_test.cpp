// The trace facility's C calls in a process whose history file cannot be
// created (its folder is a regular file) and whose other settings are unset
// or out of range: nothing is recorded, that is said once, nothing crashes.
#include "sdwrap_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trace_config.h"
#include "trace_test_support.h"

namespace {

trace_test::TempDir *g_dir = nullptr;

std::string history_path() { return g_dir->file("plain/trace-history"); }

TEST(SdwrapTraceUnusableTest, HistoryIsRefusedAndSaidOnce) {
    trace_test::StderrCapture capture(g_dir->file("stderr"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(sdwrap_hist_event_subtype_check(0x730000, 101), 0);
        EXPECT_NE(sdwrap_hist_event(0x730000, 3, "abc"), 0);
    }
    const std::string said = capture.text();
    const size_t first = said.find("trace history: ");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("trace history: ", first + 1), std::string::npos) << said;
    EXPECT_NE(said.find(history_path()), std::string::npos) << said;
}

TEST(SdwrapTraceUnusableTest, UnsetAndBadSettingsTakeTheirDefaults) {
    const auto &config = platform::trace::trace_config();
    EXPECT_EQ(config.history_records, 4096u) << "trace.history.records = 0 is out of range";
    EXPECT_TRUE(config.history_classes.all());
    EXPECT_TRUE(config.history_levels.all());
    for (uint32_t level : {0u, 100u, 101u}) EXPECT_EQ(sdwrap_chk_int(level, 0, 0, 1), 0) << level;
}

}  // namespace

int main(int argc, char **argv) {
    trace_test::TempDir dir;
    g_dir = &dir;
    trace_test::write_file(dir.file("plain"), "not a folder\n");
    const std::string conf = dir.file("platform.conf");
    trace_test::write_file(conf, "trace.history.file = " + history_path() + "\ntrace.history.records = 0\n");
    setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
