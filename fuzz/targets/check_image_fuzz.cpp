// Fuzz target: the whole check (check_image) of an image file with arbitrary
// bytes, against the sample catalog or against a catalog built by hand from
// the input (names of any bytes and length, repeated keys), as the engine's
// callers may pass one.
//
// Input: u8 bit 0: 0 the sample catalog (samples/catalog.json), 1 a catalog
// from the input: u8 % 5 features, each u32 featureIndex, u8 name length and
// the name, u8 % 5 capabilities, each u32 capIndex, u8 name length and the
// name, u8 requirement (bit 0: loose). The rest of the input is the image.
//
// Properties: the check fails exactly when the image does not decode, with
// one finding at 1.1 and capReq none; otherwise its findings are exactly the
// catalog capabilities the decoded manifest lacks (worked out here the plain
// way), sorted with unique keys; every text fits its field as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog.h"
#include "check_engine.h"
#include "engine_properties.h"
#include "file_snapshot.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "image_manifest.h"
#include "scratch_dir.h"

#ifndef FUZZ_SAMPLES_DIR
#error "FUZZ_SAMPLES_DIR must name the samples folder"
#endif

using namespace imagecheckd;

namespace {

const Catalog &sample_catalog() {
    static const Catalog catalog = [] {
        std::string error;
        auto parsed = load_catalog(std::string(FUZZ_SAMPLES_DIR) + "/catalog.json", &error);
        if (!parsed) std::fprintf(stderr, "sample catalog: %s\n", error.c_str());
        FUZZ_CHECK(parsed.has_value(), "the sample catalog loads");
        return *parsed;
    }();
    return catalog;
}

Catalog catalog_from(FuzzInput &in) {
    Catalog catalog;
    const size_t features = in.u8() % 5;
    for (size_t i = 0; i < features; ++i) {
        CatalogFeature feature;
        feature.feature_index = in.u32();
        feature.name = std::string(in.bytes(in.u8()));
        const size_t caps = in.u8() % 5;
        for (size_t j = 0; j < caps; ++j) {
            CatalogCapability cap;
            cap.cap_index = in.u32();
            cap.name = std::string(in.bytes(in.u8()));
            cap.requirement = in.flag() ? CapRequirement::Loose : CapRequirement::Strict;
            feature.capabilities.push_back(std::move(cap));
        }
        catalog.features.push_back(std::move(feature));
    }
    return catalog;
}

using Key = std::pair<uint32_t, uint32_t>;

std::set<Key> lacking(const ImageManifest &manifest, const Catalog &catalog) {
    std::set<std::pair<std::string, std::string>> provided;
    std::set<std::string> features;
    for (const ImageFeature &f : manifest.features) {
        features.insert(f.name);
        for (const std::string &c : f.capabilities) provided.emplace(f.name, c);
    }
    std::set<Key> keys;
    for (const CatalogFeature &f : catalog.features) {
        for (const CatalogCapability &c : f.capabilities) {
            if (provided.count({f.name, c.name}) == 0) keys.emplace(f.feature_index, c.cap_index);
        }
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const Catalog catalog = in.flag() ? catalog_from(in) : sample_catalog();
    const std::string_view image = in.rest();
    const std::string path = fuzzscratch::scratch_dir() + "/image.img";
    fuzzscratch::write_file(path, image);

    const std::vector<platform::UriRoot> roots = {{"flash", fuzzscratch::scratch_dir()}};
    const CheckOutcome outcome = check_image(path, roots, catalog);
    std::string error;
    const auto manifest = decode_image(image, &error);

    for (const Finding &f : outcome.findings) fuzzengine::check_finding_texts(finding_text(f, outcome.failure));
    if (!manifest) {
        FUZZ_CHECK(outcome.status == CheckStatus::Failed, "an image that does not decode fails its check");
        FUZZ_CHECK(outcome.findings.size() == 1, "a failed check has exactly one finding");
        const Finding &f = outcome.findings[0];
        FUZZ_CHECK(f.feature_index == kCheckServiceIndex && f.cap_index == 1 && f.cap_req == CapRequirement::None,
                   "the finding of a failed check sits at 1.1 with capReq none");
        return 0;
    }
    const std::set<Key> expected = lacking(*manifest, catalog);
    FUZZ_CHECK(outcome.status == (expected.empty() ? CheckStatus::Compatible : CheckStatus::Incompatible),
               "the status follows the findings");
    FUZZ_CHECK(outcome.findings.size() == expected.size(), "one finding per lacking capability key");
    Key previous{0, 0};
    bool first = true;
    for (const Finding &f : outcome.findings) {
        const Key key{f.feature_index, f.cap_index};
        FUZZ_CHECK(expected.count(key) == 1, "every finding is a capability the image lacks");
        FUZZ_CHECK(first || previous < key, "findings are sorted with unique keys");
        FUZZ_CHECK(f.cap_req == CapRequirement::Strict || f.cap_req == CapRequirement::Loose,
                   "a lacking capability keeps its requirement");
        previous = key;
        first = false;
    }
    return 0;
}
