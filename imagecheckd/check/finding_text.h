// Texts of a finding, made to fit the text fields of a results row.
//
// A results row holds featureName, capText and descrText in 254 bytes each and
// detailText in 511 bytes (each plus a NUL). The daemon copies a finding's
// texts into those fields with a plain byte cut, so the engine hands out texts
// that are already within those sizes, valid UTF-8 and cut only between
// characters; the daemon's cut then never splits a character.
//
// Pure functions; safe from any thread.
#ifndef IMAGECHECKD_CHECK_FINDING_TEXT_H
#define IMAGECHECKD_CHECK_FINDING_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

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

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace imagecheckd

#endif
