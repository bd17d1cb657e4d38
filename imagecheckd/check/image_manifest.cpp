#include "image_manifest.h"

#include <unordered_set>

#include "bounded_json.h"
#include "engine_limits.h"

namespace imagecheckd {
namespace {

using nlohmann::json;

// The one place where the header's big-endian words are read.
uint32_t read_be32(std::string_view bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

std::string hex32(uint32_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

bool read_feature(const json &value, const std::string &where, ImageFeature *feature, std::string *error) {
    if (!value.is_object()) {
        *error = where + " must be an object";
        return false;
    }
    const json *capabilities = nullptr;
    if (!check_members(value, where, {"name", "capabilities"}, error) ||
        !read_name(value, where, "name", kMaxNameBytes, &feature->name, error) ||
        !read_array(value, where, "capabilities", kMaxFeatureCapabilities, &capabilities, error)) {
        return false;
    }
    const std::string caps_where = member_path(where, "capabilities");
    std::unordered_set<std::string> seen;
    feature->capabilities.reserve(capabilities->size());
    for (std::size_t i = 0; i < capabilities->size(); ++i) {
        std::string name;
        const std::string item_where = element_path(caps_where, i);
        if (!read_name_value((*capabilities)[i], item_where, kMaxNameBytes, &name, error)) return false;
        if (!seen.insert(name).second) {
            *error = item_where + " repeats the capability \"" + name + "\"";
            return false;
        }
        feature->capabilities.push_back(std::move(name));
    }
    return true;
}

bool read_manifest(const json &document, ImageManifest *manifest, std::string *error) {
    const json *image = nullptr;
    const json *features = nullptr;
    if (!check_members(document, "", {"image", "features"}, error) ||
        !read_object(document, "", "image", &image, error) ||
        !check_members(*image, "image", {"name", "version"}, error) ||
        !read_name(*image, "image", "name", kMaxNameBytes, &manifest->image_name, error) ||
        !read_name(*image, "image", "version", kMaxNameBytes, &manifest->image_version, error) ||
        !read_array(document, "", "features", kMaxImageFeatures, &features, error)) {
        return false;
    }
    std::unordered_set<std::string> seen;
    manifest->features.resize(features->size());
    for (std::size_t i = 0; i < features->size(); ++i) {
        const std::string where = element_path("features", i);
        ImageFeature &feature = manifest->features[i];
        if (!read_feature((*features)[i], where, &feature, error)) return false;
        if (!seen.insert(feature.name).second) {
            *error = where + " repeats the feature \"" + feature.name + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string encode_image_header(uint32_t version, uint32_t manifest_length) {
    std::string header;
    for (const uint32_t word : {kImageMagic, version, manifest_length}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((word >> shift) & 0xFF);
    }
    return header;
}

std::optional<ImageManifest> decode_image(std::string_view bytes, std::string *error) {
    try {
        if (bytes.empty()) {
            *error = "the image file is empty";
            return std::nullopt;
        }
        if (bytes.size() < kImageHeaderBytes) {
            *error = "the image file has " + std::to_string(bytes.size()) + " bytes, too short for the " +
                     std::to_string(kImageHeaderBytes) + "-byte header";
            return std::nullopt;
        }
        const uint32_t magic = read_be32(bytes, 0);
        const uint32_t version = read_be32(bytes, 4);
        const uint32_t manifest_length = read_be32(bytes, 8);
        if (magic != kImageMagic) {
            // Says nothing of what the file does hold: it is not an image,
            // and its bytes are not for the readers of the results.
            *error = "not an image file: it does not begin with the magic " + hex32(kImageMagic) + " (\"VIMG\")";
            return std::nullopt;
        }
        if (version != kImageFormatVersion) {
            *error = "unknown image format version " + std::to_string(version) + " (this check reads version " +
                     std::to_string(kImageFormatVersion) + ")";
            return std::nullopt;
        }
        if (manifest_length > kMaxManifestBytes) {
            *error = "manifest length " + std::to_string(manifest_length) + " is more than the limit of " +
                     std::to_string(kMaxManifestBytes) + " bytes";
            return std::nullopt;
        }
        const std::size_t after_header = bytes.size() - kImageHeaderBytes;
        if (manifest_length > after_header) {
            *error = "manifest length " + std::to_string(manifest_length) + " runs past the end of the file (" +
                     std::to_string(after_header) + " bytes after the header)";
            return std::nullopt;
        }
        std::string why;
        const auto document = parse_bounded_json(bytes.substr(kImageHeaderBytes, manifest_length), kMaxJsonDepth, &why);
        if (!document) {
            *error = "manifest " + why;
            return std::nullopt;
        }
        ImageManifest manifest;
        if (!read_manifest(*document, &manifest, &why)) {
            *error = "manifest: " + why;
            return std::nullopt;
        }
        return manifest;
    } catch (const std::exception &e) {
        *error = std::string("manifest cannot be read: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace imagecheckd
