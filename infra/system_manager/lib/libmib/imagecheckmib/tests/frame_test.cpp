// The module frame: the object table, registration and removal of the
// subtree, the load and unload lines, and the choice of write handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "image_check_mib.h"

namespace {

using Arcs = std::vector<uint64_t>;

constexpr uint64_t kEnterprise = IMGCHK_ENTERPRISE_NUMBER;
// Nine arcs, with the enterprise number as the seventh; the object rows hold only what follows
// them.
const Arcs kRegistrationOid = {1, 3, 6, 1, 4, 1, kEnterprise, 9, 99990};

// Works on a copy of the prefix, so the shared constant stays intact; a five-arc suffix gives a
// full OID of 14 arcs.
Arcs below_registration(const Arcs &suffix) {
    Arcs arcs = kRegistrationOid;
    arcs.insert(arcs.end(), suffix.begin(), suffix.end());
    return arcs;
}

class FrameTest : public ::testing::Test {
protected:
    // The module's load routine has already registered its tables before main, so without this the
    // first test would find those calls in its records.
    void SetUp() override { fake::reset(); }
};

// --- object table -----------------------------------------------------------

struct RowCase {
    // Expected content of one table row; the suffix is relative to the registration OID.
    u_char magic;
    u_char type;
    u_short access;
    FindVarMethod *handler;
    Arcs suffix;
};

// In each suffix the third arc selects the table, 1 for the operation table and 2 for the results,
// and the last arc is the column. A row moved to another position fails even if its content is
// right.
TEST(ObjectTable, HoldsTheSevenColumnsInOrder) {
    const std::vector<RowCase> expected = {
        {IMGCHK_MAGIC_IMAGENAME, ASN_OCTET_STR, RWRITE, get_vorlanImageCheckOpTable, {1, 1, 1, 1, 2}},
        {IMGCHK_MAGIC_STATUS, ASN_INTEGER, RONLY, get_vorlanImageCheckOpTable, {1, 1, 1, 1, 3}},
        {IMGCHK_MAGIC_ENTRYSTATUS, ASN_INTEGER, RWRITE, get_vorlanImageCheckOpTable, {1, 1, 1, 1, 4}},
        {IMGCHK_MAGIC_FEATURENAME, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, {1, 1, 2, 1, 3}},
        {IMGCHK_MAGIC_CAPTEXT, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, {1, 1, 2, 1, 4}},
        {IMGCHK_MAGIC_CAPREQ, ASN_INTEGER, RONLY, get_vorlanImgChkResultsTable, {1, 1, 2, 1, 5}},
        {IMGCHK_MAGIC_DESCR, ASN_OCTET_STR, RONLY, get_vorlanImgChkResultsTable, {1, 1, 2, 1, 6}},
    };
    // Stops the test on a size mismatch, since the loop indexes the module's table by the expected
    // count.
    ASSERT_EQ(std::size(image_check_variables), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const struct variable7 &row = image_check_variables[i];
        EXPECT_EQ(row.magic, expected[i].magic);
        EXPECT_EQ(row.type, expected[i].type);
        EXPECT_EQ(row.acl, expected[i].access);
        EXPECT_EQ(row.findVar, expected[i].handler);
        // Compares only the namelen arcs in use; the name array has a fixed size and may have
        // unused places behind them.
        EXPECT_EQ(Arcs(row.name, row.name + row.namelen), expected[i].suffix);
    }
    EXPECT_EQ(Arcs(image_check_variables_oid, image_check_variables_oid + IMGCHK_REG_OID_LEN), kRegistrationOid);
}

// These rows live in an array of their own, with 3 as the third arc, and the seven-row check above
// does not cover them.
TEST(ObjectTable, SummaryColumnsHaveTheirOwnRows) {
    const std::vector<RowCase> expected = {
        {IMGCHK_MAGIC_STARTTIME, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, {1, 1, 3, 1, 1}},
        {IMGCHK_MAGIC_ENDTIME, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, {1, 1, 3, 1, 2}},
        {IMGCHK_MAGIC_STRICTCOUNT, ASN_GAUGE, RONLY, get_vorlanImageCheckSummaryTable, {1, 1, 3, 1, 3}},
        {IMGCHK_MAGIC_LOOSECOUNT, ASN_GAUGE, RONLY, get_vorlanImageCheckSummaryTable, {1, 1, 3, 1, 4}},
        {IMGCHK_MAGIC_FAILUREREASON, ASN_OCTET_STR, RONLY, get_vorlanImageCheckSummaryTable, {1, 1, 3, 1, 5}},
    };
    ASSERT_EQ(std::size(image_check_summary_variables), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("summary row " + std::to_string(i + 1));
        const struct variable7 &row = image_check_summary_variables[i];
        EXPECT_EQ(row.magic, expected[i].magic);
        EXPECT_EQ(row.type, expected[i].type);
        EXPECT_EQ(row.acl, expected[i].access);
        EXPECT_EQ(row.findVar, expected[i].handler);
        EXPECT_EQ(Arcs(row.name, row.name + row.namelen), expected[i].suffix);
    }
}

// --- registration -----------------------------------------------------------

TEST_F(FrameTest, InitRegistersTheTableUnderTheNineArcOid) {
    // The trace lines go to standard output and are compared to the byte, including the space
    // before each newline.
    testing::internal::CaptureStdout();
    init_image_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DEBUG : ENTER init_image_check \n"
              "DEBUG : EXIT init_image_check \n");

    // The object table first, then the summary table's rows under the same OID.
    ASSERT_EQ(fake::state().registrations.size(), 2u);
    const fake::Registration &r = fake::state().registrations[0];
    EXPECT_EQ(r.module, "image_check");
    // Checks the address, so a copy of the table with the same content would not pass.
    EXPECT_EQ(r.rows, static_cast<const void *>(image_check_variables));
    EXPECT_EQ(r.row_size, sizeof(struct variable7));
    // 40 bytes on the 32-bit device (4-byte arcs and pointers), 80 on a 64-bit host
    EXPECT_EQ(r.row_size, sizeof(oid) == 4 ? 40u : 80u);
    EXPECT_EQ(r.row_count, 7u);
    EXPECT_EQ(r.oid, kRegistrationOid);
    const fake::Registration &summary = fake::state().registrations[1];
    EXPECT_EQ(summary.module, "image_check");
    EXPECT_EQ(summary.rows, static_cast<const void *>(image_check_summary_variables));
    EXPECT_EQ(summary.row_size, sizeof(struct variable7));
    EXPECT_EQ(summary.row_count, 5u);
    EXPECT_EQ(summary.oid, kRegistrationOid);
    // Registration succeeded, so no failure message may have been sent to the agent's debugging.
    EXPECT_TRUE(fake::state().token_debug.empty());
}

TEST_F(FrameTest, SecondInitRegistersAgain) {
    testing::internal::CaptureStdout();
    init_image_check();
    // Set between the two calls, so the first init succeeds and both registrations of the second
    // one report a duplicate.
    fake::state().register_result = MIB_DUPLICATE_REGISTRATION;
    init_image_check();
    // Ends the capture and drops the text; GoogleTest allows only one capture of a stream at a
    // time.
    testing::internal::GetCapturedStdout();

    // Two registrations per init make four: the refused object table does not keep the summary
    // table from being registered.
    ASSERT_EQ(fake::state().registrations.size(), 4u);
    EXPECT_EQ(fake::state().registrations[2].oid, kRegistrationOid);
    EXPECT_EQ(fake::state().registrations[2].rows, static_cast<const void *>(image_check_variables));
    EXPECT_EQ(fake::state().registrations[3].rows, static_cast<const void *>(image_check_summary_variables));
}

// A failure must not change the two trace lines or write to standard error; the agent's debugging
// is the one channel that may report it, and here it is off.
TEST_F(FrameTest, FailedRegistrationWithDebuggingOffPrintsOnlyTheLines) {
    fake::state().register_result = MIB_REGISTRATION_FAILED;
    fake::state().agent_debugging = false;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    init_image_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DEBUG : ENTER init_image_check \n"
              "DEBUG : EXIT init_image_check \n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake::state().token_debug.empty());
}

TEST_F(FrameTest, FailedRegistrationWithDebuggingOnEmitsTwoTokenMessages) {
    fake::state().register_result = MIB_REGISTRATION_FAILED;
    fake::state().agent_debugging = true;

    testing::internal::CaptureStdout();
    init_image_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DEBUG : ENTER init_image_check \n"
              "DEBUG : EXIT init_image_check \n");

    const std::string location =
        "init_image_check(): infra/system_manager/lib/libmib/imagecheckmib/image_check_mib, 113:\n";
    // Both registrations fail, since the fake gives one result to every call. Each message arrives
    // twice, through debugmsgtoken and then debugmsg, and the location pair comes once, before the
    // first failure. Three messages in two calls make six entries, compared verbatim, the 113 in
    // the location included.
    const std::vector<std::vector<std::string>> expected = {
        {"debugmsgtoken", "trace", location},
        {"debugmsg", "trace", location},
        {"debugmsgtoken", "register_mib", "image_check registration failed\n"},
        {"debugmsg", "register_mib", "image_check registration failed\n"},
        {"debugmsgtoken", "register_mib", "image_check summary table registration failed\n"},
        {"debugmsg", "register_mib", "image_check summary table registration failed\n"},
    };
    std::vector<std::vector<std::string>> got;
    for (const fake::TokenDebug &t : fake::state().token_debug) got.push_back({t.function, t.token, t.text});
    EXPECT_EQ(got, expected);
}

// Registration succeeds by default after reset(), so this shows that the debug switch alone
// produces no message.
TEST_F(FrameTest, SuccessfulRegistrationWithDebuggingOnEmitsNoTokenMessage) {
    fake::state().agent_debugging = true;
    testing::internal::CaptureStdout();
    init_image_check();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fake::state().token_debug.empty());
}

// Runs without an init of its own, which the fake accepts because it does not match removals with
// registrations.
TEST_F(FrameTest, DeinitRemovesTheSubtreeAndEveryRow) {
    testing::internal::CaptureStdout();
    deinit_image_check();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DEBUG : ENTER deinit_image_check \n"
              "DEBUG : EXIT deinit_image_check \n");

    // The subtree itself goes first, then the 7 object rows and the 5 summary rows in table order,
    // 13 calls in all. The comparison covers order and count, so a new row needs an entry here.
    const std::vector<Arcs> expected = {
        kRegistrationOid,
        below_registration({1, 1, 1, 1, 2}),
        below_registration({1, 1, 1, 1, 3}),
        below_registration({1, 1, 1, 1, 4}),
        below_registration({1, 1, 2, 1, 3}),
        below_registration({1, 1, 2, 1, 4}),
        below_registration({1, 1, 2, 1, 5}),
        below_registration({1, 1, 2, 1, 6}),
        below_registration({1, 1, 3, 1, 1}),
        below_registration({1, 1, 3, 1, 2}),
        below_registration({1, 1, 3, 1, 3}),
        below_registration({1, 1, 3, 1, 4}),
        below_registration({1, 1, 3, 1, 5}),
    };
    EXPECT_EQ(fake::state().unregistrations, expected);
    EXPECT_TRUE(fake::state().registrations.empty());
}

// --- load and unload ----------------------------------------------------------

std::vector<std::string> split_lines(const std::string &text) {
    // Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
    // and "b".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Text after the last newline still counts as a line.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The load routine runs before main and the unload routine after it, so they
// are seen from a second run of this program that runs no test.
TEST(LoadAndUnload, PrintTheirLinesInOrder) {
    char self[4096];
    // readlink() writes no terminating NUL, so one byte is held back for the one added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The filter matches no test, which also keeps the child from running this test and starting a
    // further child. The quotes allow spaces in the path, the timeout ends a child that hangs, and
    // standard error is dropped because only standard output is checked.
    const std::string command =
        std::string("timeout 60 '") + self + "' --gtest_filter=NoSuchSuite.NoSuchTest 2>/dev/null";

    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    size_t got;
    // The size check stops the reading after about 1 MiB, so a child that prints without end
    // cannot fill the memory.
    while ((got = fread(buffer, 1, sizeof(buffer), child)) > 0 && output.size() < (1u << 20))
        output.append(buffer, got);
    // Waits for the child; a crash in the unload routine or a timeout gives a nonzero status and
    // fails here.
    ASSERT_EQ(pclose(child), 0);

    const std::vector<std::string> lines = split_lines(output);
    // Three load lines and three unload lines are the minimum; with fewer, the two slices below
    // would overlap or run out of range.
    ASSERT_GE(lines.size(), 6u) << output;
    // Only the two ends are compared, because GoogleTest prints its own lines between them.
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                testing::ElementsAre("DEBUG : In lib_init ", "DEBUG : ENTER init_image_check ",
                                     "DEBUG : EXIT init_image_check "))
        << output;
    EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                testing::ElementsAre("DEBUG : In lib_fini ", "DEBUG : ENTER deinit_image_check ",
                                     "DEBUG : EXIT deinit_image_check "))
        << output;
}

// --- write handler choice -------------------------------------------------------

int earlier_handler(int, u_char *, u_char, size_t, u_char *, oid *, size_t) { return SNMP_ERR_NOERROR; }

struct MagicCase {
    int32_t magic;
    WriteMethod *chosen;  // null: the slot keeps what it held
};

// Lets GoogleTest name the magic in a failure instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const MagicCase &c) { return os << "magic " << c.magic; }

class SetMethodsTest : public ::testing::TestWithParam<MagicCase> {};

TEST_P(SetMethodsTest, StoresTheColumnsHandlerOrLeavesTheSlot) {
    // Both starts are needed: the empty slot shows that a read-only column installs nothing, and
    // the filled one that it does not clear a handler already there.
    WriteMethod *const starts[] = {nullptr, earlier_handler};
    for (WriteMethod *start : starts) {
        SCOPED_TRACE(start == nullptr ? "slot empty" : "slot holding a handler");
        WriteMethod *slot = start;
        set_image_check_set_methods(GetParam().magic, &slot);
        // For IMGCHK_MAGIC_STATUS a slot holding earlier_handler must still hold it afterwards;
        // for IMGCHK_MAGIC_IMAGENAME both starts must end with the column's setter.
        EXPECT_EQ(slot, GetParam().chosen != nullptr ? GetParam().chosen : start);
    }
}

// The seven object columns, of which the two RWRITE ones have a setter, and three further values,
// 0, 255 and -1, that must leave the slot alone. Ten cases with two starts each make twenty
// checks.
INSTANTIATE_TEST_SUITE_P(AllMagics, SetMethodsTest,
                         ::testing::Values(MagicCase{IMGCHK_MAGIC_IMAGENAME, set_vorlanImageCheckImageName},
                                           MagicCase{IMGCHK_MAGIC_STATUS, nullptr},
                                           MagicCase{IMGCHK_MAGIC_ENTRYSTATUS, set_vorlanImageCheckEntryStatus},
                                           MagicCase{IMGCHK_MAGIC_FEATURENAME, nullptr},
                                           MagicCase{IMGCHK_MAGIC_CAPTEXT, nullptr},
                                           MagicCase{IMGCHK_MAGIC_CAPREQ, nullptr},
                                           MagicCase{IMGCHK_MAGIC_DESCR, nullptr}, MagicCase{0, nullptr},
                                           MagicCase{255, nullptr}, MagicCase{-1, nullptr}));

}  // namespace
