// Fuzz target: the image reader (decode_image) on arbitrary bytes: header,
// manifest length and the JSON manifest.
//
// Properties: a failure always says why; a decoded manifest holds only valid
// names, unique features with unique capabilities, within the counts the
// format allows; nothing shorter than the header decodes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "engine_limits.h"
#include "engine_properties.h"
#include "fuzz_check.h"
#include "image_manifest.h"

using namespace imagecheckd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::string error;
    const auto manifest = decode_image(bytes, &error);
    if (!manifest) {
        FUZZ_CHECK(!error.empty(), "a refused image says why");
        return 0;
    }
    FUZZ_CHECK(size >= kImageHeaderBytes, "nothing shorter than the header decodes");
    fuzzengine::check_name(manifest->image_name, "image name");
    fuzzengine::check_name(manifest->image_version, "image version");
    FUZZ_CHECK(manifest->features.size() <= kMaxImageFeatures, "feature count within the bound");
    std::set<std::string> features;
    for (const ImageFeature &feature : manifest->features) {
        fuzzengine::check_name(feature.name, "feature name");
        FUZZ_CHECK(features.insert(feature.name).second, "feature names are unique");
        FUZZ_CHECK(feature.capabilities.size() <= kMaxFeatureCapabilities, "capability count within the bound");
        std::set<std::string> caps;
        for (const std::string &cap : feature.capabilities) {
            fuzzengine::check_name(cap, "capability name");
            FUZZ_CHECK(caps.insert(cap).second, "capability names are unique within a feature");
        }
    }
    return 0;
}
