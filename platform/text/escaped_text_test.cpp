// The escape every log and trace line uses for the outside text it quotes.
#include "escaped_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::escape_bytes;
using platform::escape_into;
using platform::escaped_length;

TEST(EscapedTextTest, EveryByteOutsidePrintableAsciiIsEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case gives its length, 8, because a string built from the literal alone would stop
    // after "nul".
    const Case cases[] = {
        {"", ""},
        {"plain text: 0-9 A-Z a-z ~!\"#$%&'()*+,-./", "plain text: 0-9 A-Z a-z ~!\"#$%&'()*+,-./"},
        {"line\nimagecheckd: forged", "line\\nimagecheckd: forged"},
        {"cr\rtab\tend\n", "cr\\rtab\\tend\\n"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\xc3\xa9\xff\x80", "\\xc3\\xa9\\xff\\x80"},
        {"\x01\x1f", "\\x01\\x1f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(escape_bytes(c.in), c.out);
        EXPECT_EQ(escaped_length(c.in.data(), c.in.size()), c.out.size());
    }
}

TEST(EscapedTextTest, EveryByteValueGivesPrintableAsciiThatReadsBackOneToOne) {
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const std::string out = escape_bytes(&byte, 1);
        // Where char is signed, bytes from 0x80 up are negative here and fail the lower bound, so
        // an unescaped one is caught either way.
        for (const char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << b;
        if (out.size() == 1) {
            EXPECT_EQ(out[0], byte);
            // A lone backslash may not come out as itself: every longer output starts with one, so
            // a reader could not tell the two apart.
            EXPECT_NE(byte, '\\');
        } else {
            EXPECT_EQ(out[0], '\\') << b;
        }
    }
}

TEST(EscapedTextTest, BoundedOutputKeepsWholeEscapesOnly) {
    const std::string in = "ab\ncd\x01";  // escapes to "ab\\ncd\\x01", 10 bytes
    struct Case {
        size_t room;
        std::string out;
    };
    // Room 3 leaves one byte for the two of the newline escape, and room 9 leaves three for the
    // four of \x01; both stop before it.
    const Case cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\\n"}, {9, "ab\\ncd"}, {10, "ab\\ncd\\x01"},
                          {64, "ab\\ncd\\x01"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        char out[64];
        const size_t n = escape_into(out, c.room, in.data(), in.size());
        // The length comes from n, as escape_into writes no NUL.
        EXPECT_EQ(std::string(out, n), c.out);
    }
}

}  // namespace
