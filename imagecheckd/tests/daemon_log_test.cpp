// The daemon's log lines: one escaped line per call, cut to its bound
// without splitting an escape.
#include "daemon_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What log_line writes to standard error during `log`.
template <typename Log>
std::string logged(Log log) {
    // mkstemp writes the final name into this array, and unlink needs that name later.
    char path[] = "/tmp/daemon-log-test-XXXXXX";
    const int sink = mkstemp(path);
    EXPECT_GE(sink, 0);
    // Keeps the real standard error to put back after the call; otherwise later output would land
    // in the file.
    const int saved = dup(STDERR_FILENO);
    dup2(sink, STDERR_FILENO);
    log();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buffer[4096];
    // Reads from explicit offsets, because the descriptor shares its position with standard error,
    // which stands at the end of what was written.
    for (ssize_t n; (n = pread(sink, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(sink);
    unlink(path);
    return out;
}

TEST(DaemonLogTest, QuotedOutsideTextIsEscapedIntoOneLine) {
    struct Case {
        const char *quoted;
        const char *line;
    };
    // The second row quotes text shaped like another log line; its newline must come out as a
    // backslash and n. Bytes above ASCII are escaped one by one.
    const Case cases[] = {
        {"flash:a.img", "imagecheckd: ADD of \"flash:a.img\"\n"},
        {"a.img\nimagecheckd: operation 1: DELETE from queue 1: accepted",
         "imagecheckd: ADD of \"a.img\\nimagecheckd: operation 1: DELETE from queue 1: accepted\"\n"},
        {"\x1b[2J\r\t\\\x7f\xc3\xa9", "imagecheckd: ADD of \"\\x1b[2J\\r\\t\\\\\\x7f\\xc3\\xa9\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(logged([&] { imagecheckd::log_line("ADD of \"%s\"", c.quoted); }), c.line);
    }
}

TEST(DaemonLogTest, LongLinesAreCutToTheBoundBetweenEscapes) {
    const std::string plain(3000, 'p');
    const std::string out = logged([&] { imagecheckd::log_line("%s", plain.c_str()); });
    ASSERT_EQ(out.size(), imagecheckd::kLogLineBytes);
    // 14 is the 13 bytes of "imagecheckd: " plus the newline.
    EXPECT_EQ(out, "imagecheckd: " + plain.substr(0, imagecheckd::kLogLineBytes - 14) + "\n");

    const std::string controls(600, '\x01');  // each byte becomes four
    const std::string cut = logged([&] { imagecheckd::log_line("%s", controls.c_str()); });
    // May be shorter than the bound, since an escape that does not fit whole is left out.
    ASSERT_LE(cut.size(), imagecheckd::kLogLineBytes);
    ASSERT_EQ(cut.back(), '\n');
    const std::string body = cut.substr(13, cut.size() - 14);
    ASSERT_EQ(body.size() % 4, 0u) << "an escape was split";
    for (size_t i = 0; i < body.size(); i += 4) EXPECT_EQ(body.substr(i, 4), "\\x01");
}

}  // namespace
