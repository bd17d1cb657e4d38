// The check itself: compares what an image provides with what the device
// runs, and says what would break.
//
// An image carries a manifest of the features it provides and the
// capabilities of each. The device's catalog lists the running features
// (identified by their service identifier, the one the platform's name
// registry knows), their names, and the capabilities each one uses with a
// requirement: strict (the capability must be disabled before the upgrade) or
// loose (its behaviour changes). Every running capability that the image
// lacks is one finding.
//
// Pure functions over plain values; no threads, no global state. Safe to call
// from any thread.
#ifndef IMAGECHECKD_CHECK_CHECK_ENGINE_H
#define IMAGECHECKD_CHECK_CHECK_ENGINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uri_path.h"

namespace imagecheckd {

// Values of an operation's status, as the operation table answers them.
enum class CheckStatus : int32_t {
    InProgress = 1,    // the check is running
    Compatible = 2,    // the image provides every running capability
    Incompatible = 3,  // findings list what the image lacks
    Failed = 4,        // the image could not be checked; one finding says why
};

// Values of a finding's capability requirement.
enum class CapRequirement : int32_t {
    Strict = 1,  // must be disabled before the upgrade
    Loose = 2,   // behaviour changes after the upgrade
    None = 3,    // used by the one finding of a failed check
};

// What a finding says; its texts are built from it when it is read
// (finding_text.h), so a finding holds no text of its own.
enum class FindingKind : uint8_t {
    CapabilityLacking = 1,  // the image has the feature, not the capability
    FeatureLacking = 2,     // the image lacks the whole feature
    CheckFailed = 3,        // the one finding of a failed check; the reason is CheckOutcome::failure
};

// One finding, compact: the names are views of the catalog's names (or of
// string literals for a failed check), so an outcome is valid as long as the
// catalog it was checked against.
struct Finding {
    uint32_t feature_index = 0;  // >= 1
    uint32_t cap_index = 0;      // >= 1
    std::string_view feature_name;
    std::string_view cap_name;
    CapRequirement cap_req = CapRequirement::None;
    FindingKind kind = FindingKind::CapabilityLacking;
};

struct CheckOutcome {
    CheckStatus status = CheckStatus::Failed;
    // Sorted by (feature_index, cap_index), keys unique.
    std::vector<Finding> findings;
    // Failed: why the image could not be checked, valid UTF-8 of at most
    // kDetailBytes (finding_text.h). Empty otherwise.
    std::string failure;
};

struct CatalogCapability {
    uint32_t cap_index = 0;  // >= 1, unique within its feature
    std::string name;
    CapRequirement requirement = CapRequirement::Strict;
};

struct CatalogFeature {
    uint32_t feature_index = 0;  // the service identifier, >= 1, unique
    std::string name;
    std::vector<CatalogCapability> capabilities;
};

struct Catalog {
    std::vector<CatalogFeature> features;
};

// Reads the device's catalog. On failure returns nullopt and says why in
// `error`.
std::optional<Catalog> load_catalog(const std::string &path, std::string *error);

// Checks the image file at `image_path` against `catalog`. The path must lie
// in one of `storage_roots` (as the platform's URI conversion writes it), and
// the file is opened beneath that root: a symlink that leads out of it is
// refused, whatever lies at its target. Never throws; a path outside the
// roots, a missing, unreadable, oversized or malformed image gives status
// Failed with one finding that says why.
CheckOutcome check_image(const std::string &image_path, const std::vector<platform::UriRoot> &storage_roots,
                         const Catalog &catalog);

}  // namespace imagecheckd

#endif
