// Fuzz target: the catalog parser (parse_catalog) on arbitrary text.
//
// Properties: a failure always says why; a parsed catalog holds unique
// feature indexes of 2 or more, unique feature names, and per feature unique
// capability indexes of 1 or more, unique capability names and a strict or
// loose requirement, all names valid and all counts within their bounds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "catalog.h"
#include "engine_limits.h"
#include "engine_properties.h"
#include "fuzz_check.h"

using namespace imagecheckd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string error;
    const auto catalog = parse_catalog(text, &error);
    if (!catalog) {
        FUZZ_CHECK(!error.empty(), "a refused catalog says why");
        return 0;
    }
    FUZZ_CHECK(catalog->features.size() <= kMaxCatalogFeatures, "feature count within the bound");
    std::set<uint32_t> indexes;
    std::set<std::string> names;
    for (const CatalogFeature &feature : catalog->features) {
        FUZZ_CHECK(feature.feature_index >= 2, "feature indexes are 2 or more");
        FUZZ_CHECK(indexes.insert(feature.feature_index).second, "feature indexes are unique");
        fuzzengine::check_name(feature.name, "feature name");
        FUZZ_CHECK(names.insert(feature.name).second, "feature names are unique");
        FUZZ_CHECK(feature.capabilities.size() <= kMaxFeatureCapabilities, "capability count within the bound");
        std::set<uint32_t> cap_indexes;
        std::set<std::string> cap_names;
        for (const CatalogCapability &cap : feature.capabilities) {
            FUZZ_CHECK(cap.cap_index >= 1, "capability indexes are 1 or more");
            FUZZ_CHECK(cap_indexes.insert(cap.cap_index).second, "capability indexes are unique within a feature");
            fuzzengine::check_name(cap.name, "capability name");
            FUZZ_CHECK(cap_names.insert(cap.name).second, "capability names are unique within a feature");
            FUZZ_CHECK(cap.requirement == CapRequirement::Strict || cap.requirement == CapRequirement::Loose,
                       "requirements are strict or loose");
        }
    }
    return 0;
}
