// ProvidedCapabilities, the check's own reading of a manifest: it answers the
// lookups for every name it was given, and refuses repeats exactly as the
// plain reading does.
#include "provided_capabilities.h"

#include <gtest/gtest.h>

#include "engine_limits.h"
#include "image_manifest.h"
#include "test_files.h"

namespace imagecheckd {
namespace {

std::string manifest_of(const std::string &features) {
    return R"({"image": {"name": "x", "version": "1"}, "features": )" + features + "}";
}

TEST(ProvidedCapabilities, FindsEveryNameOfALargeManifestAndNothingElse) {
    // The most features (past the first size of the features' table), the
    // same capability names in each, some capabilities before the name.
    const std::string features = json_list(kMaxImageFeatures, [](std::size_t f) {
        const std::string caps = json_list(3, [f](std::size_t c) { return "\"c" + std::to_string(f % 7 + c) + "\""; });
        return f % 2 == 0 ? R"({"name": "f)" + std::to_string(f) + R"(", "capabilities": )" + caps + "}"
                          : R"({"capabilities": )" + caps + R"(, "name": "f)" + std::to_string(f) + "\"}";
    });
    ProvidedCapabilities provided;
    std::string error;
    ASSERT_TRUE(decode_image(image_bytes(manifest_of(features)), provided, &error)) << error;
    for (std::size_t f = 0; f < kMaxImageFeatures; ++f) {
        const uint32_t feature = provided.find_feature("f" + std::to_string(f));
        ASSERT_NE(feature, ProvidedCapabilities::kNoFeature) << f;
        for (std::size_t c = 0; c < 10; ++c) {
            const bool listed = c >= f % 7 && c < f % 7 + 3;
            EXPECT_EQ(provided.has_capability(feature, "c" + std::to_string(c)), listed) << f << " " << c;
        }
    }
    EXPECT_EQ(provided.find_feature("f4096"), ProvidedCapabilities::kNoFeature);
    EXPECT_EQ(provided.find_feature("F1"), ProvidedCapabilities::kNoFeature);
}

// Each manifest is read into both; the outcome and error text are the same.
class SameAsPlainReading : public ::testing::TestWithParam<std::string> {};

TEST_P(SameAsPlainReading, AcceptsAndRefusesAlike) {
    const std::string bytes = image_bytes(manifest_of(GetParam()));
    std::string plain_error;
    const bool plain = decode_image(bytes, &plain_error).has_value();
    ProvidedCapabilities provided;
    std::string error;
    EXPECT_EQ(decode_image(bytes, provided, &error), plain);
    EXPECT_EQ(error, plain_error);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, SameAsPlainReading,
    ::testing::Values(R"([{"name": "a", "capabilities": ["x"]}, {"name": "a", "capabilities": ["y"]}])",
                      R"([{"name": "a", "capabilities": ["x"]}, {"capabilities": [], "name": "a"}])",
                      R"([{"name": "a", "capabilities": ["x", "y", "x"]}])",
                      R"([{"name": "a", "capabilities": ["x"]}, {"name": "b", "capabilities": ["x"]}])",
                      R"([{"name": "a", "capabilities": ["x", "X"]}, {"name": "A", "capabilities": []}])",
                      R"([{"name": "a", "capabilities": ["x"]}, {"name": "b", "capabilities": []},
                          {"name": "b", "capabilities": ["x", "x"]}])"));

}  // namespace
}  // namespace imagecheckd
