// Runs the built vorlan-history against history files written here through
// the ring: the lines it prints, its filters, its errors and exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "history_ring.h"
#include "trace_test_support.h"

namespace {

using platform::trace::HistoryRing;

// What one run of the command left behind. The status is its exit code, or 128 plus the signal
// that ended it; 120 means the child could not open its output files and 121 that execv failed. It
// stays -1 when fork failed or the run timed out, and the latter also sets err to "timed out".
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the command with `args` (bounded: killed after 10 s). `conf` names the
// settings file it sees, none when empty.
CommandRun run_command(const trace_test::TempDir &dir, const std::vector<std::string> &args, const std::string &conf = "") {
    // The output goes to files in the test's folder, truncated by the next run, so a test must not
    // use the names "out" and "err" for files of its own. Both are read into the result before
    // run_command returns, which lets a test make several runs and keep their results.
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves through _exit so that it runs none of the exit handlers and flushes
        // none of the buffered output it inherited from the test process. 120 and 121 lie outside
        // the command's own 0, 1 and 2.
        if (out < 0 || err < 0) _exit(120);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Set in the child, so the test process keeps its own environment. UTC makes the printed
        // local time independent of the machine's zone.
        setenv("TZ", "UTC", 1);
        // With no conf, the variable names a file that these tests do not create, so a run does
        // not pick up settings through a value inherited from the caller. The temporary string
        // lives until setenv returns, and setenv copies it.
        setenv("VORLAN_PLATFORM_CONF", conf.empty() ? dir.file("no-such-settings").c_str() : conf.c_str(), 1);
        // The pointers refer to the strings in args, which stay alive until execv replaces the
        // process. execv needs the closing null pointer added after the loop.
        std::vector<char *> argv{const_cast<char *>(VORLAN_HISTORY_COMMAND)};
        for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(VORLAN_HISTORY_COMMAND, argv.data());
        _exit(121);
    }
    CommandRun run;
    if (child < 0) return run;
    // 1000 polls with 10 ms between them give the bound of about 10 s. WNOHANG makes waitpid
    // return 0 while the child still runs.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            // A crash cannot pass for an exit status of the command: a child ended by signal 11,
            // for example, gives 139.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            run.out = trace_test::read_file(out_path);
            run.err = trace_test::read_file(err_path);
            return run;
        }
        usleep(10 * 1000);
    }
    // The blocking waitpid after the kill reaps the child, so a timed-out run leaves no zombie
    // behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    run.err = "timed out";
    return run;
}

// Splits at newlines without keeping them. A final newline adds no empty line and empty text gives
// no lines, so the size of the result is the number of lines printed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds a module record as the level in 4 bytes of host order, the text and a closing NUL:
// "second" becomes 4 + 6 + 1 = 11 bytes. A failed ASSERT here returns from this helper and marks
// the test failed, but does not by itself stop the caller.
void append_module_record(HistoryRing &ring, uint32_t level, const std::string &text) {
    std::string record(4, '\0');
    std::memcpy(record.data(), &level, 4);
    record += text;
    record += '\0';
    ASSERT_TRUE(ring.append(0x730000, record.data(), static_cast<uint32_t>(record.size())));
}

// Gives each test a folder of its own with a ring of four records: levels 101, 100 and 101 in
// class 0x730000, and three raw bytes in class 5 as the third. Expected lines, filter results and
// damage counts below all rest on this set and its order.
class VorlanHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("trace-history");
        std::string error;
        // Eight slots hold the four records without any being overwritten. The ring is local to
        // SetUp, so this process has let go of it before a test starts the command.
        auto ring = HistoryRing::open_for_append(path_, 8, &error);
        ASSERT_NE(ring, nullptr) << error;
        // The text ends in a newline on purpose: the expected output shows it dropped, so the
        // record still takes one line.
        append_module_record(*ring, 101, "first\n");
        append_module_record(*ring, 100, "second");
        // Not a module record: it has no level and no closing NUL, so it is printed as a byte
        // count and bytes, and a level filter leaves it out.
        ASSERT_TRUE(ring->append(5, "raw", 3));
        append_module_record(*ring, 101, "third");
    }
    trace_test::TempDir dir_;
    std::string path_;
};

TEST_F(VorlanHistoryTest, PrintsEveryRecordOldestFirst) {
    const CommandRun run = run_command(dir_, {"--file", path_});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // The records carry the pid of the process that appended them, which is this test and not the
    // command that prints them.
    const std::string pid = std::to_string(getpid());
    const std::string stamp = R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} pid=)" + pid;
    const std::string expected[] = {
        "1" + stamp + R"( class=0x730000 level=101 first)",
        "2" + stamp + " class=0x730000 level=100 second",
        "3" + stamp + " class=0x5 bytes=3 raw",
        "4" + stamp + " class=0x730000 level=101 third",
    };
    // regex_match must cover the whole line, so extra text before or after the expected fields
    // fails too.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
}

TEST_F(VorlanHistoryTest, FiltersSelectRecords) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> endings;
    };
    // 7536640 is 0x730000 in decimal, so both spellings must select the same class. The last count
    // applies after the other filters: level 101 leaves "first" and "third", and the newest one of
    // those is "third". A count of 0 prints nothing, and 99, more than the four records, prints
    // them all.
    const Case cases[] = {
        {{"--class", "0x730000"}, {"first", "second", "third"}},
        {{"--class", "5"}, {"raw"}},
        {{"--class", "9"}, {}},
        {{"--level", "101"}, {"first", "third"}},
        {{"--level", "100", "--class", "7536640"}, {"second"}},
        {{"--last", "2"}, {"raw", "third"}},
        {{"--last", "0"}, {}},
        {{"--last", "99"}, {"first", "second", "raw", "third"}},
        {{"--level", "101", "--last", "1"}, {"third"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--file", path_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Takes the first two arguments as the label, so a new case needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const CommandRun run = run_command(dir_, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), c.endings.size()) << run.out;
        // The space before the ending makes it match from the start of the text, not in the middle
        // of a word. The ASSERT on the sizes above keeps the index within both lists.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(" " + c.endings[i])) << lines[i];
    }
}

TEST_F(VorlanHistoryTest, BadFilesAndBadUsageHaveTheirExitStatus) {
    // Long enough to be refused for its contents; an empty file gets the "too short" message
    // checked further down.
    trace_test::write_file(dir_.file("foreign"), std::string(4096, 'f'));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *said;
    };
    // Status 1 is for files that cannot be used, 2 for arguments refused before a file is opened.
    // 0x100000000 is one above the largest 32-bit value, and "-1" has to be refused by its sign
    // because strtoull would accept it and wrap it round.
    const Case cases[] = {
        {{"--file", dir_.file("missing")}, 1, "No such file"},
        {{"--file", dir_.file("foreign")}, 1, "not a trace history file"},
        {{"--file", dir_.path()}, 1, "not a regular file"},
        {{"--bogus"}, 2, "unknown argument '--bogus'"},
        {{"--file", path_, "--last"}, 2, "--last needs a value"},
        {{"--file", path_, "--class", "abc"}, 2, "--class 'abc' is not a number"},
        {{"--file", path_, "--level", "-1"}, 2, "--level '-1' is not a number"},
        {{"--file", path_, "--class", "0x100000000"}, 2, "is not a number"},
        {{"--file", path_, "--class", "010"}, 2, "--class '010' is not a number"},  // never octal 8
        {{"--file", path_, "--level", "0101"}, 2, "is not a number"},
        {{"--file", ""}, 2, "--file needs a path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        const CommandRun run = run_command(dir_, c.args);
        EXPECT_EQ(run.status, c.status);
        // A search and not an equality, because bad usage also prints the whole usage text on
        // standard error.
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// Overwrites bytes in place: the file is opened without O_TRUNC, so its length and its other bytes
// stay as they were, and no check value is brought up to date.
void write_at(const std::string &path, uint64_t offset, const void *data, size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
}

// Slots count from 0. The damage test relies on slots 0, 1 and 3 each holding one of the fixture's
// records.
uint64_t payload_offset(uint32_t slot) {
    using namespace platform::trace;
    return history_slot_offset(slot) + offsetof(HistorySlot, payload);
}

// Damage inside a record costs that record alone, so 4 - 1 = 3 and 4 - 2 = 2 lines remain. A file
// cut within its slots prints none here, although slots 0 and 1 lie before the cut, and an empty
// one is refused when opened.
TEST_F(VorlanHistoryTest, DamagedFilesAreReportedAfterTheIntactRecords) {
    struct Case {
        const char *name;
        void (*damage)(const std::string &path);
        size_t printed;
        const char *said;
    };
    const Case cases[] = {
        {"one record damaged", [](const std::string &p) { write_at(p, payload_offset(1), "X", 1); }, 3,
         ": 1 damaged record skipped\n"},
        {"two records damaged",
         [](const std::string &p) {
             write_at(p, payload_offset(0), "X", 1);
             write_at(p, payload_offset(3) + 4, "Y", 1);
         },
         2, ": 2 damaged records skipped\n"},
        {"cut inside its slots",
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(payload_offset(2))), 0); }, 0,
         ": trace history file is truncated\n"},
        {"cut to nothing", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, 0,
         ": too short to be a trace history file\n"},
    };
    // Kept in memory and written back before each case, so that the damage of one case does not
    // add to the next.
    const std::string intact = trace_test::read_file(path_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trace_test::write_file(path_, intact);
        c.damage(path_);
        const CommandRun run = run_command(dir_, {"--file", path_});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_of(run.out).size(), c.printed) << run.out;
        // Compares all of standard error: a damaged record must not also be reported as a
        // truncated file, nor a truncated file as damaged records.
        EXPECT_EQ(run.err, "vorlan-history: " + path_ + c.said);
    }
}

// A ring its writers would refuse is still printed, then reported: its
// records may be forged, or it may be another file's second name.
TEST_F(VorlanHistoryTest, ARingNotToBeTrustedIsReportedAfterItsRecords) {
    using Dir = trace_test::TempDir;
    struct Case {
        const char *name;
        // Gets the folder as well as the path because the link case needs a second name to create.
        void (*spoil)(const Dir &dir, const std::string &path);
        const char *said;
    };
    const Case cases[] = {
        {"writable by others", [](const Dir &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0606), 0); },
         ": not to be trusted: it is writable by group or others (mode 0606)\n"},
        {"writable by its group", [](const Dir &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0620), 0); },
         ": not to be trusted: it is writable by group or others (mode 0620)\n"},
        {"a second link",
         [](const Dir &d, const std::string &p) { ASSERT_EQ(link(p.c_str(), d.file("second").c_str()), 0); },
         ": not to be trusted: it has 2 links\n"},
    };
    const std::string intact = trace_test::read_file(path_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir_.file("second").c_str());
        ::unlink(path_.c_str());
        // Both names are removed first, so this creates a new file with one link. Writing into the
        // old one would carry its mode, and any second link, into the next case.
        trace_test::write_file(path_, intact);
        // Sets the mode outright, since the one a new file gets depends on the umask.
        ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
        c.spoil(dir_, path_);
        const CommandRun run = run_command(dir_, {"--file", path_});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lines_of(run.out).size(), 4u) << run.out;
        EXPECT_EQ(run.err, "vorlan-history: " + path_ + c.said);
    }
    ::unlink(dir_.file("second").c_str());
    // The second name is gone again, so the link count is back to 1 and the mode alone decides
    // this last run.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    const CommandRun trusted = run_command(dir_, {"--file", path_});
    EXPECT_EQ(trusted.status, 0) << "readable by others, writable by its owner only: trusted";
    EXPECT_EQ(trusted.err, "");
}

// Passes its variable arguments on as the va_list that append_formatted takes; they must fit the
// format, as for printf. The result is kept in a variable because va_end has to run before the
// return.
bool append_line(HistoryRing &ring, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool stored = ring.append_formatted(0x730000, level, format, args);
    va_end(args);
    return stored;
}

// Records kept with their format: the command formats them, and a damaged
// entry of the format table costs the records that use it, said on stderr.
TEST_F(VorlanHistoryTest, RecordsKeptUnformattedPrintAndADamagedFormatIsReported) {
    using namespace platform::trace;
    const std::string path = dir_.file("deferred");
    {
        // The inner block ends the ring's life before the command reads the file.
        std::string error;
        auto ring = HistoryRing::open_for_append(path, 8, &error);
        ASSERT_NE(ring, nullptr) << error;
        // The first and third records use the same format, with -7 and 8 as arguments, and so
        // share one entry of the format table.
        ASSERT_TRUE(append_line(*ring, 101, "Entering header_vorlanImageCheckOpEntry with index=%d\n", -7));
        ASSERT_TRUE(append_line(*ring, 100, "write %s: bad length %u\n", "ImageCheckImageName", 300u));
        ASSERT_TRUE(append_line(*ring, 101, "Entering header_vorlanImageCheckOpEntry with index=%d\n", 8));
    }
    CommandRun run = run_command(dir_, {"--file", path});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_TRUE(lines[0].ends_with(" level=101 Entering header_vorlanImageCheckOpEntry with index=-7")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" level=100 write ImageCheckImageName: bad length 300")) << lines[1];

    // Changes "Entering" to "EntXring" in entry 0, the format shared by two records. That gives
    // two damaged records but one damaged format, and leaves the line with the other format.
    write_at(path, history_format_offset(0) + offsetof(HistoryFormatEntry, text) + 3, "X", 1);
    run = run_command(dir_, {"--file", path});
    EXPECT_EQ(run.status, 1);
    lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_TRUE(lines[0].ends_with(" bad length 300")) << lines[0];
    EXPECT_EQ(run.err, "vorlan-history: " + path + ": 2 damaged records skipped\n" + "vorlan-history: " + path +
                           ": 1 damaged format in the format table\n");
}

TEST_F(VorlanHistoryTest, HelpGoesToStandardOutput) {
    // Help needs no file, and unlike the usage text after an error it comes with status 0.
    const CommandRun run = run_command(dir_, {"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: vorlan-history")) << run.out;
    EXPECT_NE(run.out.find("Exit status"), std::string::npos);
}

TEST_F(VorlanHistoryTest, DefaultFileComesFromTheSettings) {
    const std::string conf = dir_.file("platform.conf");
    trace_test::write_file(conf, "trace.history.file = " + path_ + "\n");
    // Without --file the path has to come from the settings file, so finding "third" shows that
    // the setting was read.
    const CommandRun run = run_command(dir_, {"--last", "1"}, conf);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(" level=101 third\n")) << run.out;
}

TEST_F(VorlanHistoryTest, EmptyHistoryPrintsNothing) {
    std::string error;
    // Creates a ring and appends nothing. An empty history counts as printed: status 0 and no
    // output.
    ASSERT_NE(HistoryRing::open_for_append(dir_.file("empty"), 4, &error), nullptr) << error;
    const CommandRun run = run_command(dir_, {"--file", dir_.file("empty")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace
