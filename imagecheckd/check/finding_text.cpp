// UTF-8 is decoded by hand here because the rule set is small and fixed
// (RFC 3629, table 3-7 of Unicode) and the engine must never throw on it.
#include "finding_text.h"

#include <cstdint>

namespace imagecheckd {
namespace {

// Length of the well-formed sequence starting at text[pos], or 0 when the
// bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
    // Indexes relative to `pos`, unchecked: the caller must pass pos < text.size(), and bytes past
    // the lead are looked at only after the test of `left`.
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    // The range allowed for the second byte, narrowed below for some leads. E0 80 80 fails because
    // 0x80 is below 0xA0, while E2 82 AC passes with the full range and gives 3.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Reached by stray continuation bytes (0x80 to 0xBF), by C0 and C1, which could only begin
        // overlong forms, and by F5 and above.
        return 0;
    }
    if (left < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

bool is_control(uint8_t c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = sequence_length(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string fit_text(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = sequence_length(text, pos);
        const bool replace = length == 0 || (length == 1 && is_control(static_cast<uint8_t>(text[pos])));
        // Stepping a single byte lets decoding pick up again at the very next one: 'a', 0xFF, 'b'
        // becomes "a?b".
        if (replace) length = 1;  // '?' stands for one byte
        // Stops for good and does not look for a shorter character further on, so apart from the
        // '?' the result is a prefix of the text. With 4 bytes allowed, two three-byte characters
        // give 3 bytes.
        if (out.size() + length > max_bytes) break;
        if (replace) {
            out.push_back('?');
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

// The sentences are built from the uncut names and fitted as a whole at the end, so a cut falls at
// the end of the sentence and not inside each name.
FindingText finding_text(FindingKind kind, CapRequirement req, std::string_view feature, std::string_view cap,
                         std::string_view failure) {
    FindingText text;
    text.feature_name = fit_text(feature, kFeatureNameBytes);
    text.cap_text = fit_text(cap, kCapTextBytes);
    text.cap_req = req;
    const std::string f(feature);
    const std::string c(cap);
    std::string descr;
    std::string detail;
    switch (kind) {
    case FindingKind::CheckFailed:
        descr = "Image check failed";
        detail = std::string(failure);
        break;
    case FindingKind::CapabilityLacking:
    case FindingKind::FeatureLacking: {
        const bool feature_in_image = kind == FindingKind::CapabilityLacking;
        descr = feature_in_image ? "Image lacks capability " + c + " of " + f : "Image lacks feature " + f;
        // Strict asks the operator to disable the capability first; otherwise the detail only
        // tells what changes, depending on whether the feature itself is in the image.
        if (req == CapRequirement::Strict) {
            detail = "Disable " + c + " of " + f + " before the upgrade: the image does not provide " +
                     (feature_in_image ? "it" : f);
        } else if (feature_in_image) {
            detail = "After the upgrade " + f + " runs without " + c + " and behaves differently; nothing to disable";
        } else {
            detail = "After the upgrade " + f + " no longer runs, so " + c + " is gone; nothing to disable";
        }
        break;
    }
    }
    text.descr = fit_text(descr, kDescrBytes);
    text.detail = fit_text(detail, kDetailBytes);
    return text;
}

}  // namespace imagecheckd
