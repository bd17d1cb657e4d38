/*
 * Tests the settings parsers on text, the declared table against those parsers, and the readers'
 * behaviour on bad files and wrong keys. The parsers run directly in the test process. Readers
 * depend on state that is loaded once per process, so each of their cases runs in a child: a death
 * test for readers that contradict the table, read_in_child() for files with mistakes. For the
 * latter to work, nothing in the parent may call a reader first, since a forked child would
 * inherit the loaded file and ignore its own.
 */
#include "platform_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "setting_keys.h"

namespace {

TEST(PlatformSettings, ParsesKeysValuesAndReportsBadLines) {
    std::string errors;
    auto values = platform::parse_settings(
        "# comment\n\n channel.socket = /tmp/x.sock \ntrace.debug.levels=100,101\nno equals here\nBad Key = 1\n",
        &errors);
    // Checked before the lookups below, because operator[] would add a missing key and change the
    // size.
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values["channel.socket"], "/tmp/x.sock");
    EXPECT_EQ(values["trace.debug.levels"], "100,101");
    EXPECT_NE(errors.find("line 5: expected key = value"), std::string::npos);
    EXPECT_NE(errors.find("line 6: bad key"), std::string::npos);
}

TEST(PlatformSettings, RefusesOverlongLines) {
    std::string errors;
    // The first line is 2004 bytes long, over the limit of 1024. The second shows that parsing
    // resumes at the next newline.
    auto values = platform::parse_settings("a = " + std::string(2000, 'x') + "\nb = 2\n", &errors);
    EXPECT_EQ(values.count("a"), 0u);
    EXPECT_EQ(values["b"], "2");
    EXPECT_NE(errors.find("line too long"), std::string::npos);
}

TEST(PlatformSettings, NumberSets) {
    // For an invalid text only `valid` matters; the loop skips the other fields.
    struct Case {
        const char *text;
        bool valid;
        bool all;
        std::vector<uint32_t> in, out;
    };
    // The bounds are tried from both sides: 0xffffffff is the largest value that fits and
    // 4294967296 is one too many. Leading zeros may make the text long as long as the value fits,
    // so length alone must not refuse a number.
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
        // A fatal check, so a wrong verdict ends the test before an empty result could be
        // dereferenced.
        ASSERT_EQ(set.has_value(), c.valid);
        if (!set) continue;
        EXPECT_EQ(set->all, c.all);
        for (uint32_t v : c.in) EXPECT_TRUE(set->contains(v)) << v;
        for (uint32_t v : c.out) EXPECT_FALSE(set->contains(v)) << v;
    }
}

TEST(PlatformSettings, DecimalNumbersAndFileModes) {
    struct Case {
        const char *text;
        std::optional<int64_t> value;
        const char *why;
    };
    // All cases use the range -10..1000. The two long numbers fail at different steps:
    // 99999999999999999999 has 20 digits and stops at the length check, while 9223372036854775808
    // has 19, passes it, and is one above INT64_MAX.
    const Case cases[] = {
        {"0", 0, ""},
        {"100", 100, ""},
        {"-5", -5, ""},
        {"0100", std::nullopt, "has a leading zero: numbers are decimal, never octal"},
        {"-05", std::nullopt, "has a leading zero"},
        {"0x10", std::nullopt, "is not a decimal number in -10..1000"},
        {"1e3", std::nullopt, "is not a decimal number in -10..1000"},
        {"", std::nullopt, "is not a decimal number in -10..1000"},
        {"-", std::nullopt, "is not a decimal number in -10..1000"},
        {"+5", std::nullopt, "is not a decimal number in -10..1000"},
        {"1001", std::nullopt, "is outside -10..1000"},
        {"-11", std::nullopt, "is outside -10..1000"},
        {"99999999999999999999", std::nullopt, "is not a decimal number"},
        {"9223372036854775808", std::nullopt, "is outside -10..1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(platform::parse_decimal(c.text, -10, 1000, &why), c.value);
        // For a valid number the expected text is empty, which find() locates at 0 in any string,
        // so the check has force only for refused ones.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_EQ(platform::parse_file_mode("0660"), 0660u);
    EXPECT_EQ(platform::parse_file_mode("660"), 0660u) << "a mode is octal with or without its 0, as for chmod";
    EXPECT_EQ(platform::parse_file_mode("0"), 0u);
    // "01777", "07777" and "12345" are refused for having five characters, the others for a
    // character that is no octal digit or for being empty.
    for (const char *bad : {"", "0980", "01777", "07777", "12345", "6a0", "-660"}) {
        EXPECT_EQ(platform::parse_file_mode(bad), std::nullopt) << bad;
    }
}

// Every declaration is one its reader can use: the default parses as the
// declared type and lies within the declared bounds.
TEST(PlatformSettings, EveryDeclaredDefaultIsAValueOfItsType) {
    const auto specs = platform::declared_settings();
    // Without this an empty table would pass, since the loop would check nothing.
    ASSERT_FALSE(specs.empty());
    for (const platform::SettingSpec &spec : specs) {
        SCOPED_TRACE(spec.key);
        EXPECT_NE(platform::setting_facility(spec.key), nullptr);
        EXPECT_NE(*spec.summary, '\0');
        switch (spec.type) {
        // setting_int() falls back to the lower bound if its default does not parse; this check is
        // what keeps that from happening unnoticed.
        case platform::SettingType::integer:
            EXPECT_LE(spec.min, spec.max);
            EXPECT_NE(platform::parse_decimal(spec.default_value, spec.min, spec.max, nullptr), std::nullopt);
            break;
        case platform::SettingType::file_mode:
            EXPECT_NE(platform::parse_file_mode(spec.default_value), std::nullopt);
            break;
        case platform::SettingType::number_list:
            EXPECT_NE(platform::parse_number_set(spec.default_value), std::nullopt);
            break;
        // Every string is a valid text value, so there is nothing to parse.
        case platform::SettingType::text:
            break;
        }
    }
    EXPECT_STREQ(platform::setting_facility("channel.socket"), "channel");
    // A one-letter slip must count as unknown, and so must a facility's name without a setting
    // after it.
    EXPECT_FALSE(platform::is_known_setting("chanel.socket"));
    EXPECT_FALSE(platform::is_known_setting("channel"));
}

// In a test build a reader given a key that no table declares, or declared
// with another type, stops the process, and so does a caller of the C face
// whose own default or bounds differ: every reader a test runs checks its
// own key.
TEST(PlatformSettingsDeathTest, AReaderThatDisagreesWithItsTableStopsTheProcess) {
    // In this style each child re-executes the test binary instead of continuing from a plain
    // fork, so it does not inherit the state of the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        std::function<void()> read;
        const char *message;
    };
    const char *const undeclared = "asks for a key no facility declares";
    const char *const another_type = "reads another type than its declaration";
    // Each case differs from the table in one respect, so the message can be tied to one check.
    // The last two start from the declared default 1000 and bounds 10..60000 of channel.timeout_ms
    // and change either the default or the upper bound.
    const Case cases[] = {
        {"undeclared text", [] { platform::setting_text("chanel.socket"); }, undeclared},
        {"undeclared integer", [] { platform::setting_int("channel.timeout"); }, undeclared},
        {"undeclared mode", [] { platform::setting_mode("channel.socket_mod"); }, undeclared},
        {"undeclared list", [] { platform::setting_number_set("trace.debug.level"); }, undeclared},
        {"undeclared, own default", [] { platform::setting_int_with("channel.timeout", 1000, 10, 60000); },
         undeclared},
        {"an integer read as text", [] { platform::setting_text("channel.timeout_ms"); }, another_type},
        {"text read as an integer", [] { platform::setting_int("channel.socket"); }, another_type},
        {"a list read as a mode", [] { platform::setting_mode("channel.peer_uids"); }, another_type},
        {"a mode read as a list", [] { platform::setting_number_set("channel.socket_mode"); }, another_type},
        {"another default", [] { platform::setting_int_with("channel.timeout_ms", 2000, 10, 60000); },
         "has another default"},
        {"other bounds", [] { platform::setting_int_with("channel.timeout_ms", 1000, 10, 50000); }, "has other bounds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both the exit status and the text on standard error must match. This needs the readers
        // built with PLATFORM_SETTINGS_STRICT; without it they print the line and return, and the
        // child does not exit with this status.
        EXPECT_EXIT(c.read(), testing::ExitedWithCode(platform::kDisagreeingReaderExit),
                    std::string("the reader of [a-z_.]+ ") + c.message);
    }
    // (The readers as the facilities call them pass: the other cases here and
    // every other test run them. This process must not read its file itself:
    // the children of read_in_child read theirs.)
}

// Runs `read` in a child process whose settings file holds `text` (the
// file is read once per process) and returns what it wrote on standard
// error, followed by "=> " and what `read` returned.
std::string read_in_child(const std::string &text, const std::function<std::string()> &read,
                          std::string *conf_path) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directories.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("platform_settings_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    *conf_path = (dir / "platform.conf").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the fork.
    std::ofstream(*conf_path) << text;
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // The child starts with a copy of the parent's memory, including the flag that says whether
    // the settings were loaded. It sets the variable before read() so that its first lookup opens
    // the new file.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        ::setenv("VORLAN_PLATFORM_CONF", conf_path->c_str(), 1);
        // The reader's messages go down the pipe while read() runs, so they come ahead of the
        // result, which is written afterwards.
        const std::string result = "=> " + read();
        ssize_t ignored = ::write(STDERR_FILENO, result.data(), result.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buffer[4096];
    // Ends at end of file, which comes only once no write end is open; that is why the parent
    // closes its own copy first. Reading before waitpid() also keeps a child with much output from
    // blocking on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
    return got;
}

// The configuration table of the platform file: each kind of mistake gets a
// message naming file and line, and the setting keeps its default.
TEST(PlatformSettings, MistakesAreReportedWithFileAndLine) {
    // The file text is chosen so that the faulty line is not always the first, which shows that
    // the reported number is counted.
    struct Case {
        const char *name;
        std::string text;
        std::function<std::string()> read;
        std::string expected;  // a regex; CONF stands for the file's path
    };
    // These lambdas run in the child and turn the reader's answer into text, the only form that
    // crosses the pipe.
    auto timeout = [] { return std::to_string(platform::setting_int("channel.timeout_ms")); };
    auto own_timeout = [] { return std::to_string(platform::setting_int_with("channel.timeout_ms", 1000, 10, 60000)); };
    auto socket = [] { return platform::setting_text("channel.socket"); };
    // Modes come out in decimal: 0600 is 6*64 = 384 and 0660 is 384 + 6*8 = 432.
    auto mode = [] { return std::to_string(platform::setting_mode("channel.socket_mode")); };
    // Counts the listed numbers, so "none" gives 0.
    auto levels = [] { return std::to_string(platform::setting_number_set("trace.debug.levels").members.size()); };
    auto uids = [] { return std::to_string(platform::setting_number_set("channel.peer_uids").members.size()); };
    // A pattern that starts with "^=> " expects no message ahead of the result. The others expect
    // the message first and then the default that the reader fell back to.
    const Case cases[] = {
        {"unknown key", "# comment\nchanel.socket = /tmp/x.sock\n", socket,
         "^platform settings: CONF:2: unknown key chanel.socket \\(ignored\\)\n=> /run/vorlan/imagecheckd\\.sock$"},
        {"octal-looking number", "\nchannel.timeout_ms = 0100\n", timeout,
         "^platform settings: CONF:2: channel.timeout_ms = 0100 has a leading zero: numbers are decimal, never octal "
         "\\(write it without the 0\\); using 1000\n=> 1000$"},
        {"out-of-range value", "channel.timeout_ms = 70000\n", timeout,
         "^platform settings: CONF:1: channel.timeout_ms = 70000 is outside 10..60000; using 1000\n=> 1000$"},
        {"not a number", "channel.timeout_ms = 5s\n", timeout,
         "^platform settings: CONF:1: channel.timeout_ms = 5s is not a decimal number in 10..60000; using 1000\n"
         "=> 1000$"},
        {"a good number", "channel.timeout_ms = 250\n", timeout, "^=> 250$"},
        {"the declared defaults when unset", "",
         [&] { return timeout() + " " + socket() + " " + mode() + " " + levels(); },
         "^=> 1000 /run/vorlan/imagecheckd\\.sock 384 0$"},
        {"a caller's own default", "channel.timeout_ms = 9\n", own_timeout,
         "^platform settings: CONF:1: channel.timeout_ms = 9 is outside 10..60000; using 1000\n=> 1000$"},
        {"a number list", "channel.peer_uids = 7,0x10\n", uids, "^=> 2$"},
        {"a file mode, in octal", "channel.socket_mode = 0660\n", mode, "^=> 432$"},
        {"a bad file mode", "channel.socket_mode = 0980\n", mode,
         "^platform settings: CONF:1: channel.socket_mode = 0980 is not a file mode \\(octal, 0..0777\\); using "
         "0600\n=> 384$"},
        {"a bad number list", "\n\ntrace.debug.levels = 100,x\n", levels,
         "^platform settings: CONF:3: trace.debug.levels = 100,x is not a number list; using none\n=> 0$"},
        {"a malformed line", "channel.socket\n", socket,
         "^platform settings: CONF:1: expected key = value\n=> /run/vorlan/imagecheckd\\.sock$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string conf;
        const std::string got = read_in_child(c.text, c.read, &conf);
        std::string pattern = c.expected;
        // The path is known only after the child has run, so it is filled in here. Its special
        // characters are escaped first, turning "platform.conf" into "platform\.conf", so that a
        // dot matches only a dot. Patterns for files without mistakes have no CONF and stay as
        // they are.
        const size_t at = pattern.find("CONF");
        if (at != std::string::npos)
            pattern.replace(at, 4, std::regex_replace(conf, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
        EXPECT_TRUE(std::regex_search(got, std::regex(pattern))) << got;
    }
}

}  // namespace
