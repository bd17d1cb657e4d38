// Message lines: outside text can neither end a line nor reach the terminal
// as a control sequence.
#include <gtest/gtest.h>

#include <cstdio>

#include "log_line.h"

namespace imagecheck {
namespace {

// Runs outside text through escaped_line, then checks that print_message applies the same escaping
// before it adds the program prefix and the newline. Bytes outside printable ASCII become \x and
// two hex digits, while quotes and backslashes stay as they are.
TEST(EscapedLine, Cases) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text: 'a' \"b\"", "plain text: 'a' \"b\""},
        {"x\nimagecheck: forged", "x\\x0aimagecheck: forged"},
        {"\r\x1b[2J\t", "\\x0d\\x1b[2J\\x09"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped_line(c.in), c.out) << c.out;
}

TEST(PrintMessage, WritesExactlyOneLine) {
    FILE *out = std::tmpfile();
    // Fatal, because the calls below need an open stream.
    ASSERT_NE(out, nullptr);
    print_message("check of \"flash:a\nb\" failed", out);
    // A stream must be repositioned between writing and reading.
    std::rewind(out);
    char buffer[256] = {};
    const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, out);
    std::fclose(out);
    // Built from the byte count, so a stray NUL or a second line would show up.
    EXPECT_EQ(std::string(buffer, got), "imagecheck: check of \"flash:a\\x0ab\" failed\n");
}

}  // namespace
}  // namespace imagecheck
