// Text output: wrapping, the findings table at several widths, reports and
// the list, and agent text that must not reach the terminal as it is.
#include <gtest/gtest.h>

#include <sstream>

#include "text_format.h"

namespace imagecheck {
namespace {

// Checks the text output from the bottom up: wrap_text and printable first, then findings_table,
// which lays findings out in columns, and finally report_text and list_text. Most expectations are
// literal text, so column padding and blank lines count. Two findings are shared by the table and
// report tests, and this start time by the tests that show times.
constexpr int64_t kChristmas = 1798217096700;  // 2026-12-25T16:44:56.7Z

// A final newline adds no extra entry, but the blank line between two table rows comes back as an
// empty string.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct WrapCase {
    const char *name;
    std::string text;
    // Counted in terminal columns, not in bytes or characters.
    size_t width;
    std::vector<std::string> expected;
};

// In the Zürich row each word has 7 bytes but 6 columns, so it just fits width 6. Three wide
// characters need 6 columns, so at width 4 two stay on the first line. A word too long for any
// line starts on a fresh one before it is cut: "a bcdefgh" at width 4 gives "a", "bcde", "fgh".
// Text with no words still gives one empty line.
const WrapCase kWraps[] = {
    {"fits", "a b", 10, {"a b"}},
    {"empty", "", 5, {""}},
    {"only blanks", "   ", 5, {""}},
    {"break at a blank", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
    {"exact fit", "aaa bbb", 7, {"aaa bbb"}},
    {"blank runs fold", "a    b", 10, {"a b"}},
    {"long word is cut", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
    {"long word after a short one", "a bcdefgh", 4, {"a", "bcde", "fgh"}},
    {"width 0 acts as 1", "ab", 0, {"a", "b"}},
    {"UTF-8 counts by column", "z\xc3\xbcrich z\xc3\xbcrich", 6, {"z\xc3\xbcrich", "z\xc3\xbcrich"}},
    {"a long word is cut between characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
    {"wide characters take two columns", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4,
     {"\xe6\x97\xa5\xe6\x9c\xac", "\xe8\xaa\x9e"}},
};

TEST(WrapText, Cases) {
    for (const WrapCase &c : kWraps) EXPECT_EQ(wrap_text(c.text, c.width), c.expected) << c.name;
}

// Valid UTF-8 is kept; control characters (C0, DEL, C1 such as CSI U+009B)
// and bytes that are not UTF-8 are not.
TEST(Printable, ControlsAndInvalidBytes) {
    EXPECT_EQ(printable("a\tb\nc\rd"), "a b c d");
    // The explicit length of 12 takes in the NUL at the end, which must become a question mark
    // too.
    EXPECT_EQ(printable(std::string("\x1b[31mred\x7f\xc3\xa9\0", 12)), "?[31mred?\xc3\xa9?");
    EXPECT_EQ(printable("z\xc3\xbcrich \xe6\x97\xa5"), "z\xc3\xbcrich \xe6\x97\xa5");
    // A C1 control is one valid two-byte character and gives one question mark. The invalid
    // sequences in the next check give one for each byte.
    EXPECT_EQ(printable("\xc2\x9b" "2J \xc2\x85"), "?2J ?");
    EXPECT_EQ(printable("caf\xe9 \xc0\xaf \xed\xa0\x80"), "caf? ?? ???");
}

// The first description is too long for one line at width 80 and the second fits, so one table
// shows both cases.
const std::vector<Finding> kFindings = {
    {1001, 2, "ospf", "bfd", 2,
     "Image lacks capability bfd of ospf. After the upgrade ospf runs without bfd and behaves differently; "
     "nothing to disable"},
    {1002, 3, "bgp", "flowspec", 1, "Image lacks capability flowspec of bgp."},
};

TEST(FindingsTable, WideEnoughForOneLineEach) {
    EXPECT_EQ(findings_table({kFindings[1]}, 100),
              "FEATURE  CAPABILITY  REQUIREMENT  DESCRIPTION\n"
              "bgp      flowspec    strict       Image lacks capability flowspec of bgp.\n");
}

TEST(FindingsTable, WrapsTheDescriptionAndSeparatesRows) {
    // The three short columns take 7, 10 and 11 characters plus two blanks each, so descriptions
    // start after 34 and have 46 left at width 80. The first line ends at "the" with 45 used, and
    // continuation lines are indented by the same 34 blanks.
    EXPECT_EQ(findings_table(kFindings, 80),
              "FEATURE  CAPABILITY  REQUIREMENT  DESCRIPTION\n"
              "ospf     bfd         loose        Image lacks capability bfd of ospf. After the\n"
              "                                  upgrade ospf runs without bfd and behaves\n"
              "                                  differently; nothing to disable\n"
              "\n"
              "bgp      flowspec    strict       Image lacks capability flowspec of bgp.\n");
}

// Both names alone exceed the widths of 60, 80 and 132, so the name columns have to give way and
// wrap as well as the description.
TEST(FindingsTable, LongNamesShrinkAndNoLineIsWiderThanAsked) {
    std::vector<Finding> findings = kFindings;
    findings.push_back({1003, 1, std::string(60, 'f'), std::string(80, 'c'), 3, std::string(511, 'd')});
    for (size_t width : {60u, 80u, 132u}) {
        const std::vector<std::string> lines = lines_of(findings_table(findings, width));
        // Bytes equal columns here because these findings are plain ASCII.
        for (const std::string &line : lines) EXPECT_LE(line.size(), width) << "width " << width << ": " << line;
        // the long feature name is kept whole over the starts of its lines
        size_t feature = 0;
        // Counts the f's at the start of each line. A line made only of f's, or an empty one,
        // gives npos, which min turns into the line length. The header starts with a capital F and
        // the other rows with different letters or blanks, so they add 0 and the pieces must sum
        // to 60.
        for (const std::string &line : lines) feature += std::min(line.find_first_not_of('f'), line.size());
        EXPECT_EQ(feature, 60u) << "width " << width;
    }
}

// A request for 10 columns is raised to kMinWidth, so that is the bound to test against.
TEST(FindingsTable, NarrowerThanTheMinimumUsesTheMinimum) {
    for (const std::string &line : lines_of(findings_table(kFindings, 10))) EXPECT_LE(line.size(), kMinWidth);
}

TEST(FindingsTable, AgentTextIsMadePrintableAndEmptyNamesShowTheIndex) {
    // The capability text has 11 characters once its control bytes are replaced, one more than its
    // heading, so the column widens to fit.
    const std::string table = findings_table({{1005, 1, "", "x\x1b]0;owned\x07", 7, "a\nb"}}, 100);
    EXPECT_EQ(table,
              "FEATURE  CAPABILITY   REQUIREMENT  DESCRIPTION\n"
              "#1005    x?]0;owned?  unknown(7)   a b\n");
}

// Not even the heading is printed.
TEST(FindingsTable, NoFindingsNoTable) { EXPECT_EQ(findings_table({}, 80), ""); }

TEST(ReportText, Statuses) {
    CheckReport r;
    r.index = 3;
    r.uri = "flash:images/a.img";
    r.image_path = "/flash/images/a.img";
    r.status = 2;
    EXPECT_EQ(report_text(r, 80),
              "Check 3: compatible\n"
              "Image: flash:images/a.img (/flash/images/a.img)\n"
              "The image provides every capability the device uses.\n");
    r.status = 3;
    r.findings = {kFindings[1]};
    // Without a URI the device path takes its place, and the report explains why.
    r.uri.clear();
    // The table part is taken from findings_table itself, so a change of layout needs editing in
    // the table tests only. One finding also checks the singular "1 capability".
    EXPECT_EQ(report_text(r, 100),
              "Check 3: incompatible\n"
              "Image: /flash/images/a.img (the path on the device; the agent does not keep the URI it was given)\n"
              "The image lacks 1 capability that the device uses:\n"
              "\n" +
                  findings_table(r.findings, 100));
    // The same report is reused, so the finding has to be cleared before the status goes back to
    // in progress.
    r.status = 1;
    r.findings.clear();
    EXPECT_NE(report_text(r, 80).find("no final status yet"), std::string::npos);
}

// The agent line appears once an address is set, and the time and count lines once the summary is
// marked present. The report without either is covered by the test above.
TEST(ReportText, TimesAndCountsWhenTheAgentServesThem) {
    CheckReport r;
    r.index = 3;
    r.uri = "flash:images/a.img";
    r.image_path = "/flash/images/a.img";
    r.status = 2;
    r.address = "udp:127.0.0.1:161";
    r.summary = {true, kChristmas, kChristmas + 500, 0, 0, ""};
    EXPECT_EQ(report_text(r, 80),
              "Check 3: compatible\n"
              "Image: flash:images/a.img (/flash/images/a.img)\n"
              "Agent: udp:127.0.0.1:161\n"
              "Started: 2026-12-25T16:44:56.7Z\n"
              "Ended: 2026-12-25T16:44:57.2Z\n"
              "Findings: 0 strict, 0 loose\n"
              "The image provides every capability the device uses.\n");
    r.status = 1;
    // Drops the end time only. The summary stays present, so the line is still printed, with a
    // dash and the reason.
    r.summary.end_ms.reset();
    EXPECT_NE(report_text(r, 80).find("\nEnded: - (in progress)\n"), std::string::npos) << report_text(r, 80);
}

TEST(ListText, RowsAndNone) {
    EXPECT_EQ(list_text({}), "The agent holds no checks.\n");
    // Longer than any usual terminal: the path comes last in the row and is printed whole, neither
    // wrapped nor cut.
    const std::string long_path = "/" + std::string(200, 'p') + ".img";
    // an agent without the summary table: its columns are "-"
    EXPECT_EQ(list_text({{1, 3, "/flash/a.img", {}}, {12, 1, long_path, {}}, {3, 9, "/x\x1b", {}}}),
              "INDEX  STATUS        STARTED  ENDED  STRICT  LOOSE  IMAGE\n"
              "1      incompatible  -        -      -       -      /flash/a.img\n"
              "12     inProgress    -        -      -       -      " +
                  long_path +
                  "\n"
                  "3      unknown(9)    -        -      -       -      /x?\n");
}

// The time columns widen to the 22 characters of a timestamp. Unlike a row with no summary, the
// running check shows a dash for its end time only, and its counts print as 0.
TEST(ListText, TimesAndCounts) {
    ListedCheck done{1, 3, "/flash/a.img", {true, kChristmas, kChristmas + 500, 3, 2, ""}};
    ListedCheck running{12, 1, "/flash/b.img", {true, kChristmas + 1000, std::nullopt, 0, 0, ""}};
    EXPECT_EQ(list_text({done, running}),
              "INDEX  STATUS        STARTED                 ENDED                   STRICT  LOOSE  IMAGE\n"
              "1      incompatible  2026-12-25T16:44:56.7Z  2026-12-25T16:44:57.2Z  3       2      /flash/a.img\n"
              "12     inProgress    2026-12-25T16:44:57.7Z  -                       0       0      /flash/b.img\n");
}

}  // namespace
}  // namespace imagecheck
