// Texts of a finding, made to fit the text fields of a results row.
//
// A results row holds featureName, capText and descrText in 254 bytes each and
// detailText in 511 bytes (each plus a NUL). A finding holds no text: its
// kind, requirement and two names are enough to build its texts when it is
// read (finding_text), so a held finding costs a few bytes, not a kilobyte.
// The daemon copies the texts into the fields with a plain byte cut, so they
// come out already within those sizes, valid UTF-8 and cut only between
// characters; the daemon's cut then never splits a character.
//
// Pure functions; safe from any thread.
#ifndef IMAGECHECKD_CHECK_FINDING_TEXT_H
#define IMAGECHECKD_CHECK_FINDING_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "check_engine.h"

namespace imagecheckd {

constexpr std::size_t kFeatureNameBytes = 254;
constexpr std::size_t kCapTextBytes = 254;
constexpr std::size_t kDescrBytes = 254;
constexpr std::size_t kDetailBytes = 511;

// `text` as valid UTF-8 of at most `max_bytes` bytes. Each byte that does not
// start a well-formed UTF-8 sequence, and each control character (C0 and
// DEL), becomes '?'. The cut falls before the first character that does not
// fit whole.
std::string fit_text(std::string_view text, std::size_t max_bytes);

// The texts of one finding as the results table answers them.
struct FindingText {
    std::string feature_name;
    std::string cap_text;
    CapRequirement cap_req = CapRequirement::None;
    std::string descr;
    std::string detail;
};

// Builds the texts of a finding of `kind` about capability `cap` of
// `feature`, each fitted with fit_text; `failure` is the detail of a
// CheckFailed finding and ignored otherwise. An unknown kind gives empty
// descr and detail. Any bytes are safe in every argument.
FindingText finding_text(FindingKind kind, CapRequirement req, std::string_view feature, std::string_view cap,
                         std::string_view failure);

inline FindingText finding_text(const Finding &f, std::string_view failure = {}) {
    return finding_text(f.kind, f.cap_req, f.feature_name, f.cap_name, failure);
}

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace imagecheckd

#endif
