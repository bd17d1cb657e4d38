// What an image provides, as the check looks it up: feature name -> the
// feature's capability names, read straight from the manifest.
//
// ProvidedCapabilities is the ManifestSink of the check (manifest_reader.h):
// every name is copied once from the parser into one text, and two
// open-addressing hash tables of offsets into it answer "has the image this
// feature" and "has this feature this capability", and the repeats the
// reader asks about. No node per name, no set per feature.
//
// Plain data; one thread.
#ifndef IMAGECHECKD_CHECK_PROVIDED_CAPABILITIES_H
#define IMAGECHECKD_CHECK_PROVIDED_CAPABILITIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest_reader.h"

namespace imagecheckd {

class ProvidedCapabilities final : public ManifestSink {
public:
    static constexpr uint32_t kNoFeature = UINT32_MAX;

    ProvidedCapabilities();

    // The image's feature of that name, or kNoFeature.
    uint32_t find_feature(std::string_view name) const;
    // Whether feature `feature` (from find_feature) has the capability `name`.
    bool has_capability(uint32_t feature, std::string_view name) const;

    // Sizes the names' text and the capabilities' table for what `text` can hold.
    void begin_manifest(std::string_view text) override;
    void image_name(std::string_view) override {}
    void image_version(std::string_view) override {}
    void begin_feature() override;
    void feature_name(std::string_view name) override;
    bool capability(std::string_view name) override;
    bool end_feature() override;

private:
    // A name in `names_` and what it is filed under: its feature for a
    // capability, the feature's own number for a feature (features are
    // looked up by name alone). length 0: an empty slot.
    struct Slot {
        uint32_t hash;
        uint32_t feature;
        uint32_t offset;
        uint32_t length;
    };
    struct Table {
        std::vector<Slot> slots;
        std::size_t used = 0;
    };

    std::string_view name_of(const Slot &slot) const { return {names_.data() + slot.offset, slot.length}; }
    uint32_t append(std::string_view name);
    // The slot of `name` filed under `feature` in `table` (kNoFeature: under
    // any, as features are), or the empty one where it would go.
    const Slot &find(const Table &table, uint32_t hash, uint32_t feature, std::string_view name) const;
    // Files `name` under `feature` unless find(`key`) has it; false then.
    bool insert(Table &table, uint32_t hash, uint32_t key, uint32_t feature, std::string_view name);
    void grow(Table &table);

    std::string names_;
    Table features_;
    Table capabilities_;
    uint32_t feature_count_ = 0;  // features begun, the current one last
    std::string current_name_;    // of the current feature
};

}  // namespace imagecheckd

#endif
