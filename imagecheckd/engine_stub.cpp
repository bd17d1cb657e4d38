// Temporary stand-in for the check engine while imagecheckd/check/ has no
// build of its own: the catalog must exist, and every check fails with the
// one finding a failed check carries. Removed once the engine builds.
#include <fstream>

#include "check/check_engine.h"

namespace imagecheckd {

std::optional<Catalog> load_catalog(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return std::nullopt;
    }
    return Catalog{};
}

CheckOutcome check_image(const std::string &image_path, const Catalog &) {
    CheckOutcome outcome;
    outcome.status = CheckStatus::Failed;
    Finding f;
    f.feature_index = 1;
    f.cap_index = 1;
    f.feature_name = "imagecheckd";
    f.cap_text = "image";
    f.descr = "Image check failed";
    f.detail = "no check engine in this build: " + image_path;
    outcome.findings.push_back(f);
    return outcome;
}

}  // namespace imagecheckd
