/*
 * Tests catalog reading from both sides: accepted catalogs are compared by their fields, refused
 * ones by their message. Most refusals are rows of a table run through one parameterized test, and
 * feature_catalog and cap_catalog wrap a row's fragment in an otherwise valid document so that the
 * fragment carries the fault. The remaining tests go through load_catalog, with the sample catalog
 * and with files made in a temporary directory. Messages and limits are spelled out here, so
 * changing either in the reader means changing the matching expectation.
 */
#include "catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_limits.h"
#include "test_files.h"

namespace imagecheckd {
namespace {

// Ties the sample file to a fixed list: adding, removing, renaming or reordering a feature there
// needs the same change in `expected`. IMGCHK_SAMPLES_DIR must be defined by the build as a string
// literal.
TEST(SampleCatalog, HoldsTheRunningFeaturesWithTheirServiceIdentifiers) {
    std::string error;
    const auto catalog = load_catalog(std::string(IMGCHK_SAMPLES_DIR) + "/catalog.json", &error);
    // ASSERT, not EXPECT, because the lines below dereference `catalog`. The same goes for the
    // size check, which guards the indexing in the loop.
    ASSERT_TRUE(catalog) << error;
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {1001, "ospf"}, {1002, "bgp"}, {1003, "lldp"}, {1004, "aaa"}, {1005, "telemetry"}};
    ASSERT_EQ(catalog->features.size(), expected.size());
    // Gathered over all features: the sample has to show both requirements somewhere, though no
    // single feature needs to have both.
    bool strict = false;
    bool loose = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(catalog->features[i].feature_index, expected[i].first);
        EXPECT_EQ(catalog->features[i].name, expected[i].second);
        EXPECT_FALSE(catalog->features[i].capabilities.empty());
        for (const auto &cap : catalog->features[i].capabilities) {
            strict = strict || cap.requirement == CapRequirement::Strict;
            loose = loose || cap.requirement == CapRequirement::Loose;
        }
    }
    EXPECT_TRUE(strict && loose);
}

// The indexes are out of numeric order on purpose, 4294967295 before 2 and 9 before 1, so a parser
// that sorted them would fail here. The same two feature indexes are the ends of the permitted
// range, and the second feature shows that an empty capability list is accepted.
TEST(ParseCatalog, ReadsEveryFieldInFileOrder) {
    std::string error;
    const auto catalog = parse_catalog(R"({"catalogFormat": 1, "features": [
        {"featureIndex": 4294967295, "name": "bgp", "capabilities": [
            {"capIndex": 9, "name": "flowspec", "requirement": "loose"},
            {"capIndex": 1, "name": "add-path", "requirement": "strict"}]},
        {"featureIndex": 2, "name": "ospf", "capabilities": []}]})",
                                       &error);
    ASSERT_TRUE(catalog) << error;
    ASSERT_EQ(catalog->features.size(), 2u);
    const CatalogFeature &bgp = catalog->features[0];
    EXPECT_EQ(bgp.feature_index, 4294967295u);
    EXPECT_EQ(bgp.name, "bgp");
    ASSERT_EQ(bgp.capabilities.size(), 2u);
    EXPECT_EQ(bgp.capabilities[0].cap_index, 9u);
    EXPECT_EQ(bgp.capabilities[0].name, "flowspec");
    EXPECT_EQ(bgp.capabilities[0].requirement, CapRequirement::Loose);
    EXPECT_EQ(bgp.capabilities[1].requirement, CapRequirement::Strict);
    EXPECT_EQ(catalog->features[1].feature_index, 2u);
    EXPECT_TRUE(catalog->features[1].capabilities.empty());
}

// One feature whose fields the cases replace.
std::string feature_catalog(const std::string &index, const std::string &name, const std::string &capabilities) {
    // The arguments are pasted in as raw JSON, not as values, so a case can put the wrong type in
    // any place. A name therefore brings its own quotes, as in "\"ospf\"", and an index passed as
    // "\"1001\"" becomes a JSON string.
    return R"({"catalogFormat": 1, "features": [{"featureIndex": )" + index + R"(, "name": )" + name +
           R"(, "capabilities": )" + capabilities + "}]}";
}

// Keeps the feature's index and name valid, so a refusal can only come from the capability list.
std::string cap_catalog(const std::string &capabilities) {
    return feature_catalog("1001", "\"ospf\"", capabilities);
}

// One row of the table below.
struct BadCatalog {
    // Becomes the end of the test's name, so it must be unique among the rows and made of letters
    // and digits, as GoogleTest requires.
    const char *name;
    // Owns its text, since many rows build theirs at run time by concatenation.
    std::string text;
    const char *reason;  // part of the error
};

class BadCatalogTest : public ::testing::TestWithParam<BadCatalog> {};

// Looks for `reason` anywhere in the message, so a row can quote just the part that tells its
// fault from others. A row whose text was refused for another reason fails on the second check,
// and the whole message is then printed.
TEST_P(BadCatalogTest, IsRefusedWithReason) {
    std::string error;
    EXPECT_FALSE(parse_catalog(GetParam().text, &error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// Rows run from syntax through top-level members, features and capabilities to the size limits. In
// TooDeep the top object is level 1, the features array 2, the feature 3 and its capabilities
// array 4, so seven nested arrays reach level 10, past the limit of 8. A regular capability object
// sits at level 5. Limits are tested one step beyond: 129 bytes for a name, 4097 entries for a
// list.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCatalogTest,
    ::testing::Values(
        BadCatalog{"Empty", "", "catalog is not valid JSON"},
        BadCatalog{"InvalidJson", R"({"catalogFormat": 1,)", "catalog is not valid JSON"},
        BadCatalog{"TopLevelArray", "[]", "catalog must be a JSON object, not an array"},
        BadCatalog{"FormatMissing", R"({"features": []})", "catalogFormat is missing"},
        BadCatalog{"UnknownFormat", R"({"catalogFormat": 2, "features": []})", "unknown catalogFormat 2"},
        BadCatalog{"UnknownMember", R"({"catalogFormat": 1, "features": [], "feature": []})",
                   "feature is not a known member"},
        BadCatalog{"DuplicateMember", R"({"catalogFormat": 1, "features": [], "features": []})",
                   "has the member \"features\" twice"},
        BadCatalog{"FeaturesNotArray", R"({"catalogFormat": 1, "features": {}})", "features must be an array"},
        BadCatalog{"FeatureNotObject", R"({"catalogFormat": 1, "features": ["ospf"]})",
                   "features[0] must be an object"},
        BadCatalog{"FeatureIndexZero", feature_catalog("0", "\"ospf\"", "[]"),
                   "features[0].featureIndex must be a whole number from 1 to 4294967295, not 0"},
        BadCatalog{"FeatureIndexOfCheckService", feature_catalog("1", "\"ospf\"", "[]"),
                   "features[0].featureIndex is 1, the check service itself"},
        BadCatalog{"FeatureIndexNegative", feature_catalog("-5", "\"ospf\"", "[]"), "not -5"},
        BadCatalog{"FeatureIndexFraction", feature_catalog("1001.5", "\"ospf\"", "[]"), "not 1001.5"},
        BadCatalog{"FeatureIndexPast32Bits", feature_catalog("4294967296", "\"ospf\"", "[]"), "not 4294967296"},
        BadCatalog{"FeatureIndexString", feature_catalog("\"1001\"", "\"ospf\"", "[]"), "not a string"},
        BadCatalog{"FeatureNameMissing",
                   R"({"catalogFormat": 1, "features": [{"featureIndex": 1001, "capabilities": []}]})",
                   "features[0].name is missing"},
        BadCatalog{"FeatureNameEmpty", feature_catalog("1001", "\"\"", "[]"), "must be 1 to 128 bytes long, not 0"},
        BadCatalog{"FeatureNameTooLong", feature_catalog("1001", "\"" + std::string(129, 'n') + "\"", "[]"),
                   "must be 1 to 128 bytes long, not 129"},
        BadCatalog{"FeatureIndexTwice",
                   R"({"catalogFormat": 1, "features": [{"featureIndex": 1001, "name": "a", "capabilities": []},
                      {"featureIndex": 1001, "name": "b", "capabilities": []}]})",
                   "features[1].featureIndex 1001 is used twice (also features[0])"},
        BadCatalog{"FeatureNameTwice",
                   R"({"catalogFormat": 1, "features": [{"featureIndex": 1001, "name": "a", "capabilities": []},
                      {"featureIndex": 1002, "name": "a", "capabilities": []}]})",
                   "features[1].name \"a\" is used twice (also features[0])"},
        BadCatalog{"CapIndexZero", cap_catalog(R"([{"capIndex": 0, "name": "bfd", "requirement": "strict"}])"),
                   "features[0].capabilities[0].capIndex must be a whole number from 1 to 4294967295, not 0"},
        BadCatalog{"CapIndexTwice", cap_catalog(R"([{"capIndex": 3, "name": "bfd", "requirement": "strict"},
                                  {"capIndex": 3, "name": "te", "requirement": "loose"}])"),
                   "capabilities[1].capIndex 3 is used twice (also features[0].capabilities[0])"},
        BadCatalog{"CapNameTwice", cap_catalog(R"([{"capIndex": 1, "name": "bfd", "requirement": "strict"},
                                  {"capIndex": 2, "name": "bfd", "requirement": "loose"}])"),
                   "capabilities[1].name \"bfd\" is used twice"},
        BadCatalog{"RequirementUnknown", cap_catalog(R"([{"capIndex": 1, "name": "bfd", "requirement": "hard"}])"),
                   "requirement must be \"strict\" or \"loose\", not \"hard\""},
        BadCatalog{"RequirementMissing", cap_catalog(R"([{"capIndex": 1, "name": "bfd"}])"),
                   "features[0].capabilities[0].requirement is missing"},
        BadCatalog{"RequirementNumber", cap_catalog(R"([{"capIndex": 1, "name": "bfd", "requirement": 1}])"),
                   "requirement must be a string, not a number"},
        BadCatalog{"CapabilityUnknownMember",
                   cap_catalog(R"([{"capIndex": 1, "name": "bfd", "requirement": "loose", "requirment": "strict"}])"),
                   "capabilities[0].requirment is not a known member"},
        BadCatalog{"TooDeep", cap_catalog("[[[[[[[]]]]]]]"), "catalog nests deeper than 8 levels"},
        BadCatalog{"TooManyFeatures",
                   R"({"catalogFormat": 1, "features": )" +
                       json_list(kMaxCatalogFeatures + 1,
                                 [](std::size_t i) {
                                     // Indexes start at 2 because 0 and 1 are refused, and each
                                     // name is different. Every entry is thus valid by itself, and
                                     // the number of entries is the only fault.
                                     return R"({"featureIndex": )" + std::to_string(i + 2) + R"(, "name": "f)" +
                                            std::to_string(i) + R"(", "capabilities": []})";
                                 }) +
                       "}",
                   "features has 4097 entries, more than the limit of 4096"},
        BadCatalog{"TooManyCapabilities",
                   cap_catalog(json_list(kMaxFeatureCapabilities + 1,
                                         [](std::size_t i) {
                                             // Capability indexes may start at 1, unlike those of
                                             // features. Again the entries are valid and distinct,
                                             // which leaves the count as the only fault.
                                             return R"({"capIndex": )" + std::to_string(i + 1) + R"(, "name": "c)" +
                                                    std::to_string(i) + R"(", "requirement": "loose"})";
                                         })),
                   "capabilities has 4097 entries, more than the limit of 4096"}),
    [](const ::testing::TestParamInfo<BadCatalog> &info) { return info.param.name; });

class LoadCatalogTest : public TempDirTest {};

// Covers faults found before any JSON is parsed. `error` is reused, as each failing call replaces
// its content.
TEST_F(LoadCatalogTest, FileFaultsAreRefusedWithReason) {
    std::string error;
    EXPECT_FALSE(load_catalog(path("absent.json"), &error));
    EXPECT_EQ(error, "catalog: cannot open " + path("absent.json") + ": No such file or directory");

    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // forever. The test therefore also shows that the reader reports the file type without getting
    // stuck.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(load_catalog(path("fifo"), &error));
    EXPECT_EQ(error, "catalog: " + path("fifo") + " is a FIFO, not a regular file");

    write_file(path("big.json"), "{}");
    // truncate needs an existing file, hence the small write first. It then extends the file to
    // 16777217 bytes, one past the limit, without the test having to produce that much data.
    ASSERT_EQ(truncate(path("big.json").c_str(), static_cast<off_t>(kMaxCatalogFileBytes + 1)), 0);
    EXPECT_FALSE(load_catalog(path("big.json"), &error));
    EXPECT_NE(error.find("is 16777217 bytes, more than the limit of 16777216 bytes"), std::string::npos) << error;
}

// The counterpart of the file faults: the text is valid JSON of the right format but lacks
// `features`, so the message starts with the path and not with "catalog: ". The whole string is
// compared, which pins that prefix.
TEST_F(LoadCatalogTest, ContentFaultNamesTheFile) {
    write_file(path("catalog.json"), R"({"catalogFormat": 1})");
    std::string error;
    EXPECT_FALSE(load_catalog(path("catalog.json"), &error));
    EXPECT_EQ(error, path("catalog.json") + ": features is missing");
}

}  // namespace
}  // namespace imagecheckd
