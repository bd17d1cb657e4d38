// What every value the check engine hands out promises, as checks for the
// fuzz harnesses of the manifest reader, the catalog parser and the check:
// names of 1 to 128 bytes of valid UTF-8 without control characters, and
// finding texts that fit their results-table fields as valid UTF-8.
//
// Header-only; aborts through FUZZ_CHECK when a promise is broken.
#ifndef FUZZ_HARNESS_ENGINE_PROPERTIES_H
#define FUZZ_HARNESS_ENGINE_PROPERTIES_H

#include <string_view>

#include "check_engine.h"
#include "engine_limits.h"
#include "finding_text.h"
#include "fuzz_check.h"

namespace fuzzengine {

inline void check_name(std::string_view name, const char *what) {
    FUZZ_CHECK(!name.empty() && name.size() <= imagecheckd::kMaxNameBytes, what);
    FUZZ_CHECK(imagecheckd::is_valid_utf8(name), what);
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7f, what);
    }
}

inline void check_text(std::string_view text, std::size_t max_bytes, const char *what) {
    FUZZ_CHECK(text.size() <= max_bytes, what);
    FUZZ_CHECK(imagecheckd::is_valid_utf8(text), what);
}

inline void check_finding_texts(const imagecheckd::FindingText &f) {
    check_text(f.feature_name, imagecheckd::kFeatureNameBytes, "featureName fits as UTF-8");
    check_text(f.cap_text, imagecheckd::kCapTextBytes, "capText fits as UTF-8");
    check_text(f.descr, imagecheckd::kDescrBytes, "descr fits as UTF-8");
    check_text(f.detail, imagecheckd::kDetailBytes, "detail fits as UTF-8");
}

}  // namespace fuzzengine

#endif
