/*
 * Turns the bytes of an image file into a checked manifest and writes the header that such a file
 * begins with. Decoding first settles the three header words, then hands just the manifest's bytes
 * to read_manifest_json, which reports what it reads to a ManifestSink. The overload that returns
 * an ImageManifest runs the same path with a ListSink, which fills the lists and answers whether
 * each name is new.
 */
#include "image_manifest.h"

#include <unordered_set>

#include "engine_limits.h"

namespace imagecheckd {
namespace {

// The one place where the header's big-endian words are read.
uint32_t read_be32(std::string_view bytes, std::size_t offset) {
    // The caller must make sure that four bytes exist at the offset. The cast keeps a byte such as
    // 0xFF from being sign-extended over the higher bits; 00 00 01 02 gives 258.
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Always gives eight digits, so 1 becomes 0x00000001.
std::string hex32(uint32_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
    return text;
}

// The manifest as a list of features, names checked for repeats with sets.
class ListSink final : public ManifestSink {
public:
    explicit ListSink(ImageManifest *manifest) : manifest_(manifest) {}
    void image_name(std::string_view name) override { manifest_->image_name.assign(name); }
    void image_version(std::string_view version) override { manifest_->image_version.assign(version); }
    // Must come before the other calls for a feature, since they write to the last list entry.
    // Only the capability set is cleared: two features may share a capability, but feature names
    // must differ across the whole image.
    void begin_feature() override {
        manifest_->features.emplace_back();
        capabilities_.clear();
    }
    void feature_name(std::string_view name) override { manifest_->features.back().name.assign(name); }
    // A repeat returns false and leaves the list as it was.
    bool capability(std::string_view name) override {
        if (!capabilities_.emplace(name).second) return false;
        manifest_->features.back().capabilities.emplace_back(name);
        return true;
    }
    // The name is entered only here, after the capabilities, so a faulty capability is reported
    // before a repeated feature name.
    bool end_feature() override { return features_.insert(manifest_->features.back().name).second; }

private:
    ImageManifest *manifest_;
    std::unordered_set<std::string> features_;
    std::unordered_set<std::string> capabilities_;  // of the feature being read
};

}  // namespace

// Neither argument is checked, so headers that decode_image refuses can be written too.
std::string encode_image_header(uint32_t version, uint32_t manifest_length) {
    std::string header;
    for (const uint32_t word : {kImageMagic, version, manifest_length}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((word >> shift) & 0xFF);
    }
    return header;
}

bool decode_image(std::string_view bytes, ManifestSink &sink, std::string *error) {
    try {
        if (bytes.empty()) {
            *error = "the image file is empty";
            return false;
        }
        // The three reads below touch bytes 0 to 11 and rely on this check, as does the
        // subtraction that gives after_header.
        if (bytes.size() < kImageHeaderBytes) {
            *error = "the image file has " + std::to_string(bytes.size()) + " bytes, too short for the " +
                     std::to_string(kImageHeaderBytes) + "-byte header";
            return false;
        }
        const uint32_t magic = read_be32(bytes, 0);
        const uint32_t version = read_be32(bytes, 4);
        const uint32_t manifest_length = read_be32(bytes, 8);
        if (magic != kImageMagic) {
            // Says nothing of what the file does hold: it is not an image,
            // and its bytes are not for the readers of the results.
            *error = "not an image file: it does not begin with the magic " + hex32(kImageMagic) + " (\"VIMG\")";
            return false;
        }
        if (version != kImageFormatVersion) {
            *error = "unknown image format version " + std::to_string(version) + " (this check reads version " +
                     std::to_string(kImageFormatVersion) + ")";
            return false;
        }
        if (manifest_length > kMaxManifestBytes) {
            *error = "manifest length " + std::to_string(manifest_length) + " is more than the limit of " +
                     std::to_string(kMaxManifestBytes) + " bytes";
            return false;
        }
        const std::size_t after_header = bytes.size() - kImageHeaderBytes;
        // A 20-byte file has 8 bytes after its header, so a length of 8 passes and 9 is refused.
        if (manifest_length > after_header) {
            *error = "manifest length " + std::to_string(manifest_length) + " runs past the end of the file (" +
                     std::to_string(after_header) + " bytes after the header)";
            return false;
        }
        return read_manifest_json(bytes.substr(kImageHeaderBytes, manifest_length), sink, error);
    } catch (const std::exception &e) {
        *error = std::string("manifest cannot be read: ") + e.what();
    }
    return false;
}

std::optional<ImageManifest> decode_image(std::string_view bytes, std::string *error) {
    try {
        ImageManifest manifest;
        ListSink sink(&manifest);
        // A refused manifest may be partly filled; it is a local here, so the caller never sees
        // it.
        if (!decode_image(bytes, sink, error)) return std::nullopt;
        return manifest;
    } catch (const std::exception &e) {
        *error = std::string("manifest cannot be read: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace imagecheckd
