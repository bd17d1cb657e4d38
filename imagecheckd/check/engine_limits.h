// The bounds of every input the check engine reads, in one place.
//
// Anything past one of these is refused as malformed with a message that
// names the bound; README.md documents the same numbers.
#ifndef IMAGECHECKD_CHECK_ENGINE_LIMITS_H
#define IMAGECHECKD_CHECK_ENGINE_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace imagecheckd {

// An image file. Only its header and manifest are read; the payload after
// them is not, so the file bound only keeps sizes sane.
constexpr uint64_t kMaxImageFileBytes = uint64_t{4} << 30;       // 4 GiB
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;  // 1 MiB
constexpr std::size_t kMaxImageFeatures = 4096;

// The catalog file.
constexpr uint64_t kMaxCatalogFileBytes = uint64_t{16} << 20;  // 16 MiB
constexpr std::size_t kMaxCatalogFeatures = 4096;

// Both: capabilities of one feature, name length, JSON nesting.
constexpr std::size_t kMaxFeatureCapabilities = 4096;
constexpr std::size_t kMaxNameBytes = 128;  // feature, capability and image names
constexpr int kMaxJsonDepth = 8;            // the formats need 4 (manifest) and 5 (catalog)

}  // namespace imagecheckd

#endif
