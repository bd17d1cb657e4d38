/*
 * Checks the service registry from the parser up to the process-wide lookup. The parser and loader
 * tests run in the test process and compare names and messages with tables of cases. The lookup
 * tests write a registry and a settings file that names it, then point VORLAN_PLATFORM_CONF at the
 * settings file in a child process, which is judged by its exit code and standard error. The
 * variable must be set before the child's first lookup, since the registry is read once per
 * process.
 */
#include "sysmgr_srv_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "temp_dir.h"
#include <string>
#include <thread>
#include <vector>

#include "service_registry.h"

namespace {

namespace fs = std::filesystem;
using Names = std::map<uint32_t, std::string>;

class TempDir : public test_support::TempDir {
  public:
    TempDir() : test_support::TempDir("srvname-test", fs::temp_directory_path().string()) {}
};

TEST(ServiceRegistry, ParsesLinesAndReportsEachBadOne) {
    // Exactly the longest accepted name; the case that appends "x" makes it 256 bytes.
    const std::string name255(255, 'n');
    struct Case {
        const char *what;
        std::string text;
        Names names;
        // The complete expected text, compared for equality, so an extra, missing or reordered
        // message fails the case.
        std::string errors;
    };
    // The case with a NUL gives its length, 13, because a string built from the bare literal would
    // end at the NUL. Its first line is 8 bytes with the newline and its second is 5.
    const Case cases[] = {
        {"plain lines, comments, blanks, tabs, CRLF",
         "# services\n\n1 imagecheckd\n   \t\n1001\tospf\r\n  1002   bgp   # routing\n1003 lldp#x\n",
         {{1, "imagecheckd"}, {1001, "ospf"}, {1002, "bgp"}, {1003, "lldp#x"}},
         ""},
        {"no newline at the end", "7 aaa", {{7, "aaa"}}, ""},
        {"id bounds", "4294967295 top\n0 zero\n4294967296 over\n00009 padded\n",
         {{4294967295u, "top"}, {9, "padded"}},
         "line 2: id is not a decimal number in 1..4294967295\n"
         "line 3: id is not a decimal number in 1..4294967295\n"},
        {"ids that are not plain decimal", "-1 a\n+5 b\n0x10 c\n1e3 d\nx e\n", {},
         "line 1: id is not a decimal number in 1..4294967295\n"
         "line 2: id is not a decimal number in 1..4294967295\n"
         "line 3: id is not a decimal number in 1..4294967295\n"
         "line 4: id is not a decimal number in 1..4294967295\n"
         "line 5: id is not a decimal number in 1..4294967295\n"},
        {"name length", "1 " + name255 + "\n2 " + name255 + "x\n", {{1, name255}},
         "line 2: name longer than 255 bytes\n"},
        {"name bytes", "1 a\x01z\n2 a\x7fz\n3 caf\xc3\xa9\n4 ok\n", {{4, "ok"}},
         "line 1: name has a byte that is not printable ASCII\n"
         "line 2: name has a byte that is not printable ASCII\n"
         "line 3: name has a byte that is not printable ASCII\n"},
        {"NUL inside a line", std::string("5 ab\0cd\n6 ef\n", 13), {{6, "ef"}},
         "line 1: name has a byte that is not printable ASCII\n"},
        {"missing name, extra field", "12\n13 # only a comment\n14 two words\n15 ok\n", {{15, "ok"}},
         "line 1: expected <id> <name>\nline 2: expected <id> <name>\nline 3: unexpected text after the name\n"},
        {"duplicate id: the first line wins", "20 first\n21 other\n20 second\n", {{20, "first"}, {21, "other"}},
         "line 3: id 20 is listed already on line 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string errors;
        EXPECT_EQ(platform::parse_service_registry(c.text, &errors), c.names);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(ServiceRegistry, EntriesPastTheLimitAreReportedOnceAndIgnored) {
    std::string text;
    // Writes ids 1 to 65539, three more than the limit, each on the line of the same number.
    for (size_t id = 1; id <= platform::kRegistryMaxEntries + 3; ++id) text += std::to_string(id) + " s\n";
    std::string errors;
    const Names names = platform::parse_service_registry(text, &errors);
    EXPECT_EQ(names.size(), platform::kRegistryMaxEntries);
    EXPECT_EQ(names.count(platform::kRegistryMaxEntries), 1u);
    EXPECT_EQ(names.count(platform::kRegistryMaxEntries + 1), 0u);
    EXPECT_EQ(errors, "line 65537: more than 65536 services; this line and the rest are ignored\n");
}

TEST(ServiceRegistry, LoadsBoundedRegularFilesOnly) {
    TempDir dir;
    std::string exactly_max = "1 a\n";
    // Pads the single entry with newlines up to 1048576 bytes. Blank lines are ignored, so the
    // file still lists one service, and one more newline puts it over the limit.
    exactly_max.resize(platform::kRegistryMaxFileBytes, '\n');
    struct Case {
        const char *what;
        fs::path path;
        bool readable;
        size_t entries;
        // Only the start of the message is compared; the empty string matches whatever the loader
        // reports.
        const char *error_start;
    };
    const Case cases[] = {
        {"file of exactly the limit", dir.write("max.conf", exactly_max), true, 1, ""},
        {"one byte over the limit", dir.write("over.conf", exactly_max + "\n"), false, 0, "larger than 1048576 bytes"},
        {"missing file", dir.file("absent.conf"), false, 0, "cannot open: No such file or directory"},
        {"directory", dir.path(), false, 0, "not a regular file"},
        {"empty file", dir.write("empty.conf", ""), true, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string errors;
        const platform::ServiceRegistry registry = platform::load_service_registry(c.path.string(), &errors);
        EXPECT_EQ(registry.readable, c.readable);
        EXPECT_EQ(registry.names.size(), c.entries);
        EXPECT_EQ(errors.rfind(c.error_start, 0), 0u) << errors;
    }
}

TEST(ServiceRegistry, ShippedSampleListsTheDeviceServices) {
    std::string errors;
    const platform::ServiceRegistry registry = platform::load_service_registry(SRVNAME_SAMPLE_REGISTRY, &errors);
    ASSERT_TRUE(registry.readable) << errors;
    EXPECT_EQ(errors, "");
    const Names required = {{1, "imagecheckd"}, {1001, "ospf"}, {1002, "bgp"},
                            {1003, "lldp"},     {1004, "aaa"},  {1005, "telemetry"}};
    // Ids below 2000 must be among the required ones, so a new one in the sample has to be added
    // to `required` too. Ids from 2000 up are free.
    for (const auto &[id, name] : registry.names) {
        if (id < 2000) {
            EXPECT_EQ(required.count(id), 1u) << "unexpected id below 2000: " << id;
        }
    }
    // The opposite direction: finds a required service that is absent or has another name.
    // ASSERT_NE ends the test before the end iterator could be dereferenced.
    for (const auto &[id, name] : required) {
        auto it = registry.names.find(id);
        ASSERT_NE(it, registry.names.end()) << id;
        EXPECT_EQ(it->second, name);
    }
    EXPECT_GT(registry.names.size(), required.size()) << "the sample also lists other services (ids >= 2000)";
}

// The process-wide lookup reads the registry once per process, so each case
// runs in a child process of its own (a death test forks before the parent
// ever touches the platform settings) and reports through its exit code.
void lookups_in_a_fresh_process(const std::string &conf) {
    ::setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    // Several threads make their first lookup together, to exercise the loading of the registry
    // under contention. Each writes only its own slot of `seen` and `results`, so the arrays need
    // no lock, and they are read after the joins.
    constexpr int kThreads = 8;
    const char *seen[kThreads] = {};
    int results[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, i] { results[i] = sysmgr_srv_uuid_name_get(1001, &seen[i]); });
    }
    for (std::thread &t : threads) t.join();
    // Ends the child with code 1 where the parent expects 0; the message on standard error says
    // which check failed.
    auto fail = [](const char *what) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        std::exit(1);
    };
    for (int i = 0; i < kThreads; ++i) {
        if (results[i] != 0 || seen[i] == nullptr || std::string(seen[i]) != "ospf") fail("lookup of 1001");
        // Compares addresses, not text: all threads must be given the same stored string.
        if (seen[i] != seen[0]) fail("one name, one pointer");
    }
    // A marker value that shows whether a failed lookup writes to the output pointer.
    const char *name = "untouched";
    if (sysmgr_srv_uuid_name_get(4242, &name) != platform::kSrvNameUnknown) fail("unknown id result");
    if (std::string(name) != "untouched") fail("unknown id leaves *name alone");
    if (sysmgr_srv_uuid_name_get(1, nullptr) != platform::kSrvNameBadArgument) fail("null name result");
    if (sysmgr_srv_uuid_name_get(1, &name) != 0 || std::string(name) != "imagecheckd") fail("lookup of 1");
    // After the other lookups, 1001 must still give the address the threads saw, so callers may
    // keep the pointer.
    if (sysmgr_srv_uuid_name_get(1001, &name) != 0 || name != seen[0]) fail("pointer stays valid");
    std::exit(0);
}

// Exits with the lookup's own result, so the parent can expect a kSrvName code directly. A second
// lookup must agree with the first; otherwise the exit code is 100, which is none of the result
// codes 0 to 3.
void one_lookup_in_a_fresh_process(const std::string &conf) {
    ::setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    const char *name = nullptr;
    const int first = sysmgr_srv_uuid_name_get(1, &name);
    const int second = sysmgr_srv_uuid_name_get(1, &name);
    std::exit(first == second ? first : 100);
}

TEST(SysmgrSrvUuidNameGet, AnswersFromTheRegistryNamedBySettings) {
    TempDir dir;
    const fs::path registry = dir.write("services.conf", "1 imagecheckd\n1001 ospf\nbad line here\n1001 again\n");
    const fs::path conf = dir.write("platform.conf", "srvname.registry = " + registry.string() + "\n");
    // Each bad line is reported once, although eight threads load at once.
    EXPECT_EXIT(lookups_in_a_fresh_process(conf.string()), testing::ExitedWithCode(0),
                "^service names: [^\n]*services.conf: line 3: id is not a decimal number in 1..4294967295\n"
                "service names: [^\n]*services.conf: line 4: id 1001 is listed already on line 2\n$");
}

TEST(SysmgrSrvUuidNameGet, MissingOrOversizedRegistryAnswersNoRegistry) {
    TempDir dir;
    const fs::path missing = dir.write("missing.conf", "srvname.registry = " + dir.file("nope") + "\n");
    // The pattern is anchored at both ends and [^\n]* cannot cross a line, so the child's two
    // lookups must produce just one message between them.
    EXPECT_EXIT(one_lookup_in_a_fresh_process(missing.string()), testing::ExitedWithCode(platform::kSrvNameNoRegistry),
                "^service names: [^\n]*nope: cannot open: No such file or directory\n$");
    // Four bytes over the limit: the 4 of "1 x\n" plus 1048576 of '#'. The content would parse and
    // does list id 1, so size alone must cause the refusal.
    const fs::path big = dir.write("big.conf", "1 x\n" + std::string(platform::kRegistryMaxFileBytes, '#'));
    const fs::path oversized = dir.write("oversized.conf", "srvname.registry = " + big.string() + "\n");
    // This pattern is not anchored, so only the reason is checked, not the text around it.
    EXPECT_EXIT(one_lookup_in_a_fresh_process(oversized.string()), testing::ExitedWithCode(platform::kSrvNameNoRegistry),
                "larger than 1048576 bytes");
}

}  // namespace
