/*
 * Runs a table of texts through fit_text, each with a byte limit and the exact result. Every row
 * must also come back within its limit and as valid UTF-8, whatever was wrong with the input. The
 * rows cover cuts beside multi-byte characters, malformed sequences and control characters.
 */
#include "finding_text.h"

#include <gtest/gtest.h>

namespace imagecheckd {
namespace {

struct FitCase {
    const char *name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
};

class FitTextTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTextTest, CutsAtCharacterBoundaryAndRepairs) {
    const FitCase &c = GetParam();
    const std::string fitted = fit_text(c.text, c.max_bytes);
    EXPECT_EQ(fitted, c.expected);
    // This and the next check hold for the result itself, so a row whose expected text broke the
    // limit or the encoding would fail too.
    EXPECT_LE(fitted.size(), c.max_bytes);
    EXPECT_TRUE(is_valid_utf8(fitted));
}

// In TwoByteNotSplit the text has 3 bytes and the limit is 2, so the cut drops the whole last
// character and gives "a", not "a?".
INSTANTIATE_TEST_SUITE_P(
    Cases, FitTextTest,
    ::testing::Values(FitCase{"Empty", "", 4, ""}, FitCase{"FitsWhole", "abc", 3, "abc"},
                      FitCase{"AsciiCut", "abcdef", 4, "abcd"}, FitCase{"TwoByteNotSplit", "a\xC3\xA9", 2, "a"},
                      FitCase{"TwoByteFits", "a\xC3\xA9", 3, "a\xC3\xA9"},
                      FitCase{"ThreeByteNotSplit", "ab\xE2\x82\xAC", 4, "ab"},
                      FitCase{"FourByteNotSplit", "a\xF0\x9F\x98\x80", 4, "a"},
                      FitCase{"FourByteFits", "a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
                      FitCase{"StrayContinuation", "a\x80z", 8, "a?z"}, FitCase{"BadLead", "\xFF\xFE", 8, "??"},
                      FitCase{"TruncatedSequence", "a\xE2\x82", 8, "a??"}, FitCase{"Overlong", "\xC0\xAF", 8, "??"},
                      FitCase{"Surrogate", "\xED\xA0\x80", 8, "???"},
                      FitCase{"PastMaxCodePoint", "\xF4\x90\x80\x80", 8, "????"},
                      FitCase{"ControlCharacters", std::string("a\nb\0c\x7F", 6), 8, "a?b?c?"},
                      FitCase{"RepairedTextCut", "\xFF\xFF\xFF", 2, "??"}),
    [](const ::testing::TestParamInfo<FitCase> &info) { return info.param.name; });

}  // namespace
}  // namespace imagecheckd
