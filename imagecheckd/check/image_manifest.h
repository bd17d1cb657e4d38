// The image file format and the manifest it carries.
//
// An image file is a 12-byte header, the manifest, then the payload:
//
//   offset 0  magic            4 bytes, big-endian 0x56494D47 ("VIMG")
//   offset 4  format version   4 bytes, big-endian, 1
//   offset 8  manifest length  4 bytes, big-endian, at most 1 MiB
//   offset 12 manifest         JSON text (UTF-8) of that length
//   then      payload          not read by the check
//
// The manifest names the image and lists the features it provides with the
// capabilities of each (README.md gives the JSON layout). This unit decodes
// header and manifest from bytes already in memory and validates all of it;
// names are unique (features in the image, capabilities in a feature).
// The check reads the manifest straight into its lookup structure
// (provided_capabilities.h); the plain form below is for the tools and tests.
//
// Pure functions; never throw; safe from any thread.
#ifndef IMAGECHECKD_CHECK_IMAGE_MANIFEST_H
#define IMAGECHECKD_CHECK_IMAGE_MANIFEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest_reader.h"

namespace imagecheckd {

constexpr uint32_t kImageMagic = 0x56494D47;  // "VIMG"
constexpr uint32_t kImageFormatVersion = 1;
constexpr std::size_t kImageHeaderBytes = 12;

struct ImageFeature {
    std::string name;
    std::vector<std::string> capabilities;
};

struct ImageManifest {
    std::string image_name;
    std::string image_version;
    std::vector<ImageFeature> features;
};

// Decodes an image from its first bytes (`bytes`, at least header and
// manifest when the file is well formed) into `sink` as it reads the
// manifest (manifest_reader.h). On failure returns false and says why in
// `error`; what the sink got is to be dropped then.
bool decode_image(std::string_view bytes, ManifestSink &sink, std::string *error);

// The same into the manifest's plain form. On failure returns nullopt and
// says why in `error`.
std::optional<ImageManifest> decode_image(std::string_view bytes, std::string *error);

// The header for a manifest of `manifest_length` bytes in format `version`;
// for the tools and tests that write images.
std::string encode_image_header(uint32_t version, uint32_t manifest_length);

}  // namespace imagecheckd

#endif
