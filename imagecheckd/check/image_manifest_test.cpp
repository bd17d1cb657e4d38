// decode_image on manifest contents; the file-level faults are in
// check_image_test.cpp.
#include "image_manifest.h"

#include <gtest/gtest.h>

#include "engine_limits.h"
#include "test_files.h"

namespace imagecheckd {
namespace {

// The argument goes in as raw JSON text, unescaped, so a case can pass a wrong type or broken
// syntax. The outer object is one nesting level already, which counts towards the depth limit.
std::string features_manifest(const std::string &features) {
    return R"({"image": {"name": "vorlan-os", "version": "9.4.0"}, "features": )" + features + "}";
}

// The names f0, f1 and so on all differ, so a long list can fail for its count but not for a
// repeated name.
std::string many_features(std::size_t count) {
    return json_list(count,
                     [](std::size_t i) { return R"({"name": "f)" + std::to_string(i) + R"(", "capabilities": []})"; });
}

// Puts all the capabilities, c0, c1 and so on, in a single feature, because their limit applies
// per feature.
std::string many_capabilities(std::size_t count) {
    return R"([{"name": "ospf", "capabilities": )" +
           json_list(count, [](std::size_t i) { return "\"c" + std::to_string(i) + "\""; }) + "}]";
}

// A JSON array of `count` copies of `item`.
std::string repeated(const std::string &item, std::size_t count) {
    return json_list(count, [&](std::size_t) { return item; });
}

TEST(DecodeImage, ReadsNamesFeaturesAndCapabilitiesInOrder) {
    std::string error;
    // The text after the manifest is not JSON. The decode succeeds only if the reader stops at the
    // length in the header.
    const auto manifest = decode_image(
        image_bytes(features_manifest(R"([{"name": "ospf", "capabilities": ["bfd", "graceful-restart"]},
            {"name": "lldp", "capabilities": []}])")) +
            "payload \xFF\x00 not read",
        &error);
    // Stops the test on a refusal, since the lines below dereference the optional.
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(manifest->image_name, "vorlan-os");
    EXPECT_EQ(manifest->image_version, "9.4.0");
    // Also fatal on failure, because the checks below index both entries.
    ASSERT_EQ(manifest->features.size(), 2u);
    EXPECT_EQ(manifest->features[0].name, "ospf");
    EXPECT_EQ(manifest->features[0].capabilities, (std::vector<std::string>{"bfd", "graceful-restart"}));
    EXPECT_EQ(manifest->features[1].name, "lldp");
    EXPECT_TRUE(manifest->features[1].capabilities.empty());
}

// Pairs with the cases further down that go one past each limit; together they pin the exact
// boundary.
TEST(DecodeImage, AcceptsTheLimitsThemselves) {
    std::string error;
    EXPECT_TRUE(decode_image(image_bytes(features_manifest(many_features(kMaxImageFeatures))), &error)) << error;
    EXPECT_TRUE(decode_image(image_bytes(features_manifest(many_capabilities(kMaxFeatureCapabilities))), &error))
        << error;
    // The same 128-byte text serves as feature name and as capability name. That is no repeat,
    // since the two kinds of name are checked apart.
    const std::string longest(kMaxNameBytes, 'n');
    EXPECT_TRUE(decode_image(
        image_bytes(features_manifest(R"([{"name": ")" + longest + R"(", "capabilities": [")" + longest + "\"]}]")),
        &error))
        << error;
    // Eight levels, the deepest the reader takes: refused for its shape only.
    EXPECT_FALSE(decode_image(image_bytes(features_manifest("[[[[[[[]]]]]]]")), &error));
    // Seven arrays inside the outer object make eight levels. An error about the shape of
    // features[0] shows that the depth check let the text through; the TooDeep case adds one more
    // array and is refused for its depth.
    EXPECT_NE(error.find("features[0] must be an object"), std::string::npos) << error;
}

TEST(DecodeImage, HeaderWordsAreBigEndian) {
    // The length of 12 is given because the literal holds zero bytes, which would otherwise end
    // the string after "VIMG". The four different length bytes would show up any swap in their
    // order.
    EXPECT_EQ(encode_image_header(1, 0x01020304), std::string("VIMG\0\0\0\x01\x01\x02\x03\x04", 12));
}

// One manifest with the fault it is refused for. The name becomes part of the test's name, so it
// must be unique in the table and made of letters, digits or underscores.
struct BadManifest {
    const char *name;
    std::string manifest;
    const char *reason;  // part of the error
};

class BadManifestTest : public ::testing::TestWithParam<BadManifest> {};

TEST_P(BadManifestTest, IsRefusedWithReason) {
    std::string error;
    EXPECT_FALSE(decode_image(image_bytes(GetParam().manifest), &error));
    // Looks for the reason anywhere in the error, so a row can leave out the leading path or the
    // wording around it.
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// One byte over the limit; the LongName case expects its length, 129, in the message.
const std::string kLong(kMaxNameBytes + 1, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifestTest,
    ::testing::Values(
        BadManifest{"TopLevelArray", "[]", "manifest must be a JSON object, not an array"},
        BadManifest{"ImageMissing", R"({"features": []})", "manifest: image is missing"},
        BadManifest{"ImageNotObject", R"({"image": "x", "features": []})", "image must be an object, not a string"},
        BadManifest{"VersionMissing", R"({"image": {"name": "x"}, "features": []})", "image.version is missing"},
        BadManifest{"UnknownMember", R"({"image": {"name": "x", "version": "1"}, "features": [], "extra": 1})",
                    "extra is not a known member"},
        BadManifest{
            "DuplicateMember",
            R"({"image": {"name": "x", "version": "1"}, "image": {"name": "y", "version": "1"}, "features": []})",
            "has the member \"image\" twice"},
        BadManifest{"FeaturesNotArray", features_manifest("{}"), "features must be an array, not an object"},
        BadManifest{"FeatureNotObject", features_manifest("[1]"), "features[0] must be an object"},
        BadManifest{"CapabilitiesNotStrings", features_manifest(R"([{"name": "ospf", "capabilities": [7]}])"),
                    "features[0].capabilities[0] must be a string, not a number"},
        BadManifest{"EmptyName", features_manifest(R"([{"name": "", "capabilities": []}])"),
                    "features[0].name must be 1 to 128 bytes long, not 0"},
        BadManifest{"LongName", features_manifest(R"([{"name": ")" + kLong + R"(", "capabilities": []}])"),
                    "must be 1 to 128 bytes long, not 129"},
        BadManifest{"ControlInName", features_manifest(R"([{"name": "os\u0001pf", "capabilities": []}])"),
                    "features[0].name must not hold control characters"},
        BadManifest{
            "FeatureTwice",
            features_manifest(R"([{"name": "ospf", "capabilities": []}, {"name": "ospf", "capabilities": []}])"),
            "features[1] repeats the feature \"ospf\""},
        BadManifest{"CapabilityTwice", features_manifest(R"([{"name": "ospf", "capabilities": ["bfd", "bfd"]}])"),
                    "features[0].capabilities[1] repeats the capability \"bfd\""},
        BadManifest{"TooManyFeatures", features_manifest(many_features(kMaxImageFeatures + 1)),
                    "features has 4097 entries, more than the limit of 4096"},
        BadManifest{"TooManyCapabilities", features_manifest(many_capabilities(kMaxFeatureCapabilities + 1)),
                    "capabilities has 4097 entries, more than the limit of 4096"},
        // Nearly 1 MiB of tiny elements: refused by count, and in linear time
        // (a parser that rescans the array per element would not finish).
        BadManifest{"FeatureFlood", features_manifest(repeated("{}", 300000)),
                    "features has 300000 entries, more than the limit of 4096"},
        BadManifest{"TooDeep", features_manifest("[[[[[[[[]]]]]]]]"), "manifest nests deeper than 8 levels"},
        BadManifest{"InvalidUtf8", features_manifest("[{\"name\": \"\xFF\", \"capabilities\": []}]"),
                    "manifest is not valid JSON"}),
    [](const ::testing::TestParamInfo<BadManifest> &info) { return info.param.name; });

// A manifest with two faults reports the one that comes first in the format's
// order of checks, wherever in the text each one is (manifest_reader.h).
struct TwoFaults {
    const char *name;
    std::string manifest;
    const char *error;  // the whole error
};

// A suite of its own, because its rows are compared with the whole error and not with a part of
// it.
class TwoFaultsTest : public ::testing::TestWithParam<TwoFaults> {};

TEST_P(TwoFaultsTest, ReportsTheFirstInTheOrderOfChecks) {
    std::string error;
    EXPECT_FALSE(decode_image(image_bytes(GetParam().manifest), &error));
    // An exact match also pins the path in front of the fault, such as
    // features[1].capabilities[0], which tells which of two like faults was reported.
    EXPECT_EQ(error, GetParam().error);
}

// A valid image member without the outer braces. The image is checked before the features, so rows
// about faults in features need a good one, or the image's fault would be reported in their place.
const char kImage[] = R"("image": {"name": "x", "version": "1"})";

// SyntaxAfterContent holds the JSON library's own wording, so an upgrade that rewords parse errors
// breaks that row; its column 30 is the closing brace after the stray comma. EarlierFeatureFirst
// shows that features are checked one at a time: the empty capability in features[0] wins over the
// unknown member zz in features[1], though unknown members come first within a single feature.
// CapabilityBeforeRepeatedFeature depends on ListSink entering a feature's name only in
// end_feature.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoFaultsTest,
    ::testing::Values(
        // The text's shape comes before its content, even from far behind.
        TwoFaults{"ShapeAfterContent", R"({"image": 1, "features": [], "x": {"a": 1, "a": 2}})",
                  "manifest has the member \"a\" twice in one object"},
        TwoFaults{"SyntaxAfterContent", R"({"image": 1, "features": [] ,})",
                  "manifest is not valid JSON: parse error at line 1, column 30: syntax error while parsing object key "
                  "- unexpected '}'; expected string literal"},
        TwoFaults{"NotAnObjectAfterItsDepth", "[[[[[[[[[1]]]]]]]]]", "manifest nests deeper than 8 levels"},
        // Unknown members of an object by name, before the members it knows.
        TwoFaults{"UnknownMembersByName", std::string("{") + kImage + R"(, "zz": 1, "features": [], "ab": 2})",
                  "manifest: ab is not a known member"},
        TwoFaults{"UnknownMemberBeforeImage", R"({"features": 1, "image": 1, "zz": 1})",
                  "manifest: zz is not a known member"},
        // The image before the features, in whichever order they come.
        TwoFaults{"ImageAfterFeatures", R"({"features": [1], "image": {"name": "", "version": "1"}})",
                  "manifest: image.name must be 1 to 128 bytes long, not 0"},
        TwoFaults{"ImageMissingAfterFeatures", R"({"features": [1]})", "manifest: image is missing"},
        TwoFaults{"NameBeforeVersion", R"({"image": {"version": 1, "name": 2}, "features": []})",
                  "manifest: image.name must be a string, not a number"},
        // The count of features before any feature.
        TwoFaults{"FeatureCountBeforeFeatures",
                  std::string("{") + kImage + R"(, "features": )" + json_list(kMaxImageFeatures + 1, [](std::size_t) {
                      // Every entry is a number where an object is due, so the count is reported
                      // only if it is checked before the first entry is looked at.
                      return std::string("1");
                  }) + "}",
                  "manifest: features has 4097 entries, more than the limit of 4096"},
        // Within a feature: its members, its name, its capabilities, then
        // whether its name is new.
        TwoFaults{"FeatureMembersBeforeItsName",
                  std::string("{") + kImage + R"(, "features": [{"capabilities": [1], "name": 1, "zz": 0}]})",
                  "manifest: features[0].zz is not a known member"},
        TwoFaults{"FeatureNameAfterItsCapabilities",
                  std::string("{") + kImage + R"(, "features": [{"capabilities": [1], "name": ""}]})",
                  "manifest: features[0].name must be 1 to 128 bytes long, not 0"},
        TwoFaults{"CapabilityCountBeforeCapabilities",
                  std::string("{") + kImage + R"(, "features": [{"name": "f", "capabilities": )" +
                      json_list(kMaxFeatureCapabilities + 1, [](std::size_t) { return std::string("\"a\""); }) + "}]}",
                  "manifest: features[0].capabilities has 4097 entries, more than the limit of 4096"},
        TwoFaults{"RepeatedCapabilityBeforeAWrongOne",
                  std::string("{") + kImage + R"(, "features": [{"name": "f", "capabilities": ["a", "a", 1]}]})",
                  "manifest: features[0].capabilities[1] repeats the capability \"a\""},
        TwoFaults{"CapabilityBeforeRepeatedFeature",
                  std::string("{") + kImage +
                      R"(, "features": [{"name": "f", "capabilities": []}, {"name": "f", "capabilities": [1]}]})",
                  "manifest: features[1].capabilities[0] must be a string, not a number"},
        TwoFaults{"EarlierFeatureFirst",
                  std::string("{") + kImage + R"(, "features": [{"name": "f", "capabilities": [""]}, {"zz": 1}]})",
                  "manifest: features[0].capabilities[0] must be 1 to 128 bytes long, not 0"}),
    [](const ::testing::TestParamInfo<TwoFaults> &info) { return info.param.name; });

}  // namespace
}  // namespace imagecheckd
