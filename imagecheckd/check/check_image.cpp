// check_image: the image's manifest is read in one pass straight into hash
// tables (feature name -> capability names, provided_capabilities.h), then
// every catalog capability is one lookup, so the check is linear in the
// sizes of catalog and manifest.
#include <algorithm>
#include <string_view>

#include "catalog.h"
#include "check_engine.h"
#include "engine_limits.h"
#include "file_snapshot.h"
#include "finding_text.h"
#include "image_manifest.h"
#include "provided_capabilities.h"

namespace imagecheckd {
namespace {

CheckOutcome failed(const std::string &why) {
    CheckOutcome outcome;
    outcome.status = CheckStatus::Failed;
    Finding finding;
    finding.feature_index = kCheckServiceIndex;
    finding.cap_index = 1;
    finding.feature_name = "imagecheckd";
    finding.cap_name = "image";
    finding.cap_req = CapRequirement::None;
    finding.kind = FindingKind::CheckFailed;
    outcome.findings.push_back(finding);
    outcome.failure = fit_text(why, kDetailBytes);
    return outcome;
}

// `feature_in_image`: the image has the feature but not this capability. The
// finding names the catalog's strings; its texts are built when read.
Finding missing(const CatalogFeature &feature, const CatalogCapability &cap, bool feature_in_image) {
    Finding finding;
    finding.feature_index = feature.feature_index;
    finding.cap_index = cap.cap_index;
    finding.feature_name = feature.name;
    finding.cap_name = cap.name;
    finding.cap_req = cap.requirement;
    finding.kind = feature_in_image ? FindingKind::CapabilityLacking : FindingKind::FeatureLacking;
    return finding;
}

bool key_less(const Finding &a, const Finding &b) {
    return a.feature_index != b.feature_index ? a.feature_index < b.feature_index : a.cap_index < b.cap_index;
}

bool key_equal(const Finding &a, const Finding &b) {
    return a.feature_index == b.feature_index && a.cap_index == b.cap_index;
}

CheckOutcome compare(const ProvidedCapabilities &provided, const Catalog &catalog) {
    CheckOutcome outcome;
    for (const CatalogFeature &feature : catalog.features) {
        const uint32_t in_image = provided.find_feature(feature.name);
        const bool has_feature = in_image != ProvidedCapabilities::kNoFeature;
        for (const CatalogCapability &cap : feature.capabilities) {
            if (has_feature && provided.has_capability(in_image, cap.name)) continue;
            outcome.findings.push_back(missing(feature, cap, has_feature));
        }
    }
    // A validated catalog has unique keys; one built by hand may not, and
    // the results table holds one row per key.
    std::stable_sort(outcome.findings.begin(), outcome.findings.end(), key_less);
    outcome.findings.erase(std::unique(outcome.findings.begin(), outcome.findings.end(), key_equal),
                           outcome.findings.end());
    outcome.status = outcome.findings.empty() ? CheckStatus::Compatible : CheckStatus::Incompatible;
    return outcome;
}

}  // namespace

CheckOutcome check_image(const std::string &image_path, const std::vector<platform::UriRoot> &storage_roots,
                         const Catalog &catalog) {
    try {
        if (image_path.empty()) return failed("no image named: the operation's image name is empty");
        std::string root;
        std::string relative;
        if (platform::split_at_root(image_path, storage_roots, &root, &relative) != platform::kUriOk) {
            return failed(image_path + " is refused: it lies in none of the storage roots");
        }
        std::string why;
        FileSnapshot file;
        if (!read_file_snapshot_beneath(root, relative, image_path, kImageHeaderBytes + kMaxManifestBytes,
                                        kMaxImageFileBytes, &file, &why)) {
            return failed(why);
        }
        ProvidedCapabilities provided;
        if (!decode_image(file.bytes, provided, &why)) return failed(why);
        return compare(provided, catalog);
    } catch (const std::exception &e) {
        return failed(std::string("internal error: ") + e.what());
    } catch (...) {
        return failed("internal error");
    }
}

}  // namespace imagecheckd
