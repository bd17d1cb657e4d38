// Command line and config file of the daemon.
#include "daemon_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace imagecheckd {
namespace {

// Checks how the daemon gets its settings: from arguments, from config text and from a file on
// disk. One group of tests feeds literal rows to the parsers and compares the fields or the error
// text. Another walks daemon_settings() and holds a default DaemonConfig, the parser's bounds and
// the two hand-written documents against it, so a change in that table has to be carried into all
// of them. The tests share no state; those that need files make their own folder and remove it
// when they run to the end.
struct ArgsCase {
    std::vector<const char *> args;
    bool ok;
    CommandLine expected;
};

TEST(CommandLineTest, Table) {
    // The expected values are positional: config path, socket path, foreground, help. Refused rows
    // leave them empty because they are not compared.
    const ArgsCase cases[] = {
        {{}, true, {}},
        {{"--foreground"}, true, {"", "", true, false}},
        {{"--help"}, true, {"", "", false, true}},
        {{"--config", "/c", "--socket", "/s", "--foreground"}, true, {"/c", "/s", true, false}},
        {{"--config"}, false, {}},
        {{"--socket", ""}, false, {}},
        {{"--bogus"}, false, {}},
        {{"extra"}, false, {}},
    };
    for (const auto &c : cases) {
        // The program name comes first, as in main, so the row without arguments gives a count of
        // 1. No null pointer follows the last argument here, so the parser has to go by the count.
        std::vector<const char *> argv{"imagecheckd"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandLine got;
        std::string error;
        const bool ok = parse_command_line(static_cast<int>(argv.size()), argv.data(), &got, &error);
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ASSERT_EQ(ok, c.ok) << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(got.config_path, c.expected.config_path);
        EXPECT_EQ(got.socket_path, c.expected.socket_path);
        EXPECT_EQ(got.foreground, c.expected.foreground);
        EXPECT_EQ(got.help, c.expected.help);
    }
}

TEST(DaemonConfigTest, DefaultsAndOverrides) {
    DaemonConfig config;
    std::string error;
    // A comment and an empty line are valid text that sets nothing, so the values checked next are
    // the defaults.
    ASSERT_TRUE(parse_daemon_config("# nothing\n\n", &config, &error)) << error;
    EXPECT_EQ(config.catalog, "/etc/vorlan/imagecheckd/catalog.json");
    EXPECT_EQ(config.max_operations, 4096u);
    EXPECT_EQ(config.workers, 2u);
    EXPECT_EQ(config.max_findings_bytes, 64u << 20);
    EXPECT_EQ(config.max_finished_age, 86400u);
    EXPECT_EQ(config.database, "/var/lib/vorlan/imagecheckd/operations.db");

    // Goes into the same config as the first parse, and these values replace what it held. 64
    // workers and 4294967295 bytes are the largest accepted values:
    // BadTextIsRefusedAndLeavesTheConfigAsItWas has 65 and 4294967296 refused.
    ASSERT_TRUE(parse_daemon_config("catalog = /tmp/c.json\nmax_operations = 1\nworkers = 64\n"
                                    "max_findings = 7\nmax_clients = 3\nmax_findings_bytes = 4294967295\n"
                                    "max_finished_age = 2\ndatabase = /tmp/ops.db\n",
                                    &config, &error))
        << error;
    EXPECT_EQ(config.catalog, "/tmp/c.json");
    EXPECT_EQ(config.max_operations, 1u);
    EXPECT_EQ(config.workers, 64u);
    EXPECT_EQ(config.max_findings, 7u);
    EXPECT_EQ(config.max_clients, 3u);
    EXPECT_EQ(config.max_findings_bytes, 4294967295u);
    EXPECT_EQ(config.max_finished_age, 2u);
    EXPECT_EQ(config.database, "/tmp/ops.db");
}

// A new DaemonConfig holds the table's defaults, and the table's bounds are
// what the parser takes: the least and the most are accepted, one beyond is
// refused. Every row is in the platform settings' form with a field of its
// type.
TEST(DaemonConfigTest, TableDeclaresTheDefaultsAndBounds) {
    const DaemonConfig defaults;
    // With an empty table the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(daemon_settings().empty());
    for (const DaemonSetting &s : daemon_settings()) {
        SCOPED_TRACE(s.spec.key);
        EXPECT_NE(*s.spec.summary, '\0');
        const std::string key = std::string(s.spec.key) + " = ";
        if (s.spec.type == platform::SettingType::text) {
            // Each row points at its field with one of two member pointers, path for text and size
            // for integers; the other one must be null.
            ASSERT_NE(s.path, nullptr);
            EXPECT_EQ(s.size, nullptr);
            EXPECT_EQ(defaults.*(s.path), s.spec.default_value);
            continue;
        }
        ASSERT_EQ(s.spec.type, platform::SettingType::integer);
        ASSERT_NE(s.size, nullptr);
        EXPECT_EQ(s.path, nullptr);
        // The table holds its defaults as text, so the field is printed before comparing; a
        // default written with a leading zero would fail here.
        EXPECT_EQ(std::to_string(defaults.*(s.size)), s.spec.default_value);
        // For max_clients, whose range is 1..1024, this tries 1 and 1024, and the loop after it 0
        // and 1025.
        for (int64_t value : {s.spec.min, s.spec.max}) {
            DaemonConfig config;
            std::string error;
            EXPECT_TRUE(parse_daemon_config(key + std::to_string(value), &config, &error)) << error;
            EXPECT_EQ(config.*(s.size), static_cast<size_t>(value));
        }
        // The bounds are 64 bits wide, so one beyond 4294967295 is 4294967296 and does not wrap to
        // 0.
        for (int64_t value : {s.spec.min - 1, s.spec.max + 1}) {
            DaemonConfig config;
            std::string error;
            EXPECT_FALSE(parse_daemon_config(key + std::to_string(value), &config, &error)) << value;
        }
    }
}

// The first line of `path` (below the source tree) that starts with
// `prefix`, or "" when none does.
std::string line_starting(const char *path, const std::string &prefix) {
    // A file that cannot be opened ends the loop at once and gives "", which the caller reports as
    // a missing line.
    std::ifstream in(std::string(IMGCHK_SOURCE_DIR) + "/" + path);
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
}

// The README's table and imagecheckd.conf(5), written by hand, give every
// key with the default and the range of its declaration.
TEST(DaemonConfigTest, DocumentsGiveEveryKeyWithItsDeclaredDefaultAndRange) {
    for (const DaemonSetting &s : daemon_settings()) {
        SCOPED_TRACE(s.spec.key);
        // The closing marks belong to the prefix: without them max_findings would also match the
        // line of max_findings_bytes.
        const std::string readme = line_starting("imagecheckd/README.md", "| `" + std::string(s.spec.key) + "` |");
        const std::string manual = line_starting("man/imagecheckd.conf.5.scd", "*" + std::string(s.spec.key) + "* (");
        ASSERT_FALSE(readme.empty());
        ASSERT_FALSE(manual.empty());
        for (const std::string &line : {readme, manual}) {
            EXPECT_NE(line.find(s.spec.default_value), std::string::npos) << line;
            if (s.spec.type == platform::SettingType::integer) {
                EXPECT_NE(line.find(std::to_string(s.spec.min) + ".." + std::to_string(s.spec.max)), std::string::npos)
                    << line;
            }
        }
    }
}

struct BadConfig {
    const char *text;
    // A part of the expected error, not the whole message.
    const char *mentions;
};

TEST(DaemonConfigTest, BadTextIsRefusedAndLeavesTheConfigAsItWas) {
    const BadConfig cases[] = {
        {"workers = 0\n", "workers"},
        {"workers = 65\n", "workers"},
        {"workers = -1\n", "workers"},
        {"workers = 0x2\n", "workers"},
        {"workers = 2 threads\n", "workers"},
        {"max_operations = 99999999999\n", "max_operations"},
        {"max_operations =\n", "max_operations"},
        {"catalog =\n", "catalog"},
        {"max_findings_bytes = 65535\n", "max_findings_bytes"},
        {"max_findings_bytes = 4294967296\n", "max_findings_bytes"},
        {"max_finished_age = 0\n", "max_finished_age"},
        {"database =\n", "database"},
        {"max_operation = 5\n", "unknown key: max_operation"},
        {"workers 2\n", "line 1"},
        {"max_clients = 3\nWorkers = 2\n", "line 2"},
    };
    for (const auto &c : cases) {
        DaemonConfig config;
        std::string error;
        EXPECT_FALSE(parse_daemon_config(c.text, &config, &error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(config.workers, 2u);
        EXPECT_EQ(config.max_clients, 32u);
    }
}

TEST(DaemonConfigTest, FileLoading) {
    // The process id in the name keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("imagecheckd_config_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string error;
    DaemonConfig config;

    // The third argument says whether the file must exist: a missing one is accepted here and
    // refused in the next call.
    EXPECT_TRUE(load_daemon_config((dir / "missing").string(), false, &config, &error));
    EXPECT_FALSE(load_daemon_config((dir / "missing").string(), true, &config, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
    EXPECT_FALSE(load_daemon_config(dir.string(), true, &config, &error)) << "a directory is no config file";

    // One byte over the limit, and all of it a comment, so only the size can be the reason for the
    // refusal. The unnamed stream closes at the end of the statement, so the file is complete
    // before it is loaded.
    std::ofstream(dir / "big") << std::string(kMaxConfigBytes + 1, '#');
    EXPECT_FALSE(load_daemon_config((dir / "big").string(), true, &config, &error));
    EXPECT_NE(error.find("larger"), std::string::npos);

    std::ofstream(dir / "good") << "workers = 5\n";
    ASSERT_TRUE(load_daemon_config((dir / "good").string(), true, &config, &error)) << error;
    EXPECT_EQ(config.workers, 5u);

    std::ofstream(dir / "bad") << "workers = five\n";
    EXPECT_FALSE(load_daemon_config((dir / "bad").string(), true, &config, &error));
    EXPECT_NE(error.find((dir / "bad").string()), std::string::npos) << "the message names the file";
    std::filesystem::remove_all(dir);
}

// The configuration table of the daemon's file: each mistake stops the start
// with a message naming file and line.
TEST(DaemonConfigTest, MistakesNameTheirFileAndLine) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("imagecheckd_config_table." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "imagecheckd.conf").string();
    struct Case {
        const char *name;
        const char *text;
        // Built at run time because it begins with the path of the temporary file.
        std::string message;
    };
    const Case cases[] = {
        {"unknown key", "# limits\nworkres = 4\n", path + ":2: unknown key: workres"},
        {"octal-looking number", "workers = 010\n",
         path + ":1: workers = 010 has a leading zero: numbers are decimal, never octal (write it without the 0)"},
        {"out-of-range value", "max_clients = 3\n\nmax_clients = 2000\n", path + ":3: max_clients = 2000 is outside 1..1024"},
        {"not a number", "max_findings = ten\n", path + ":1: max_findings = ten is not a decimal number in 1..1000000"},
        {"malformed line", "workers\n", path + ":1: expected key = value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the file for writing empties it, so each case replaces the text of the one
        // before.
        std::ofstream(path) << c.text;
        DaemonConfig config;
        std::string error;
        EXPECT_FALSE(load_daemon_config(path, true, &config, &error));
        EXPECT_EQ(error, c.message);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace imagecheckd
