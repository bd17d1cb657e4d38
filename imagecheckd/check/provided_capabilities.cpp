#include "provided_capabilities.h"

#include <algorithm>
#include <functional>

namespace imagecheckd {
namespace {

constexpr std::size_t kFirstSlots = 256;  // a power of two

// At most three quarters of a table's slots are used: probes stay short.
bool within_load(std::size_t used, std::size_t slots) {
    return used * 4 <= slots * 3;
}

// The name's hash mixed with its feature's number (the same capability
// names recur in many features): every bit of both reaches the low bits the
// tables index by, so the probes stay short.
uint32_t name_hash(std::string_view name, uint32_t feature) {
    uint64_t h = std::hash<std::string_view>{}(name) + uint64_t{feature} * 0x9E3779B97F4A7C15ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

}  // namespace

ProvidedCapabilities::ProvidedCapabilities() {
    features_.slots.resize(kFirstSlots);
    capabilities_.slots.resize(kFirstSlots);
}

void ProvidedCapabilities::begin_manifest(std::string_view text) {
    // Decoded names are never longer than their JSON text, so this is one
    // allocation for all of them (the offsets stay right if not). Every
    // capability is a string, two quotes: a table for that many needs no
    // growing while it is filled.
    names_.reserve(text.size());
    const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
    std::size_t slots = kFirstSlots;
    while (!within_load(quotes / 2, slots)) slots *= 2;
    if (slots > capabilities_.slots.size()) capabilities_.slots.assign(slots, Slot{});
}

uint32_t ProvidedCapabilities::append(std::string_view name) {
    const auto offset = static_cast<uint32_t>(names_.size());
    names_.append(name);
    return offset;
}

const ProvidedCapabilities::Slot &ProvidedCapabilities::find(const Table &table, uint32_t hash, uint32_t feature,
                                                             std::string_view name) const {
    const std::size_t mask = table.slots.size() - 1;
    // Bounded: the table is never full (within_load), so an empty slot ends the walk.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = table.slots[i];
        if (slot.length == 0) return slot;
        if (slot.hash == hash && (feature == kNoFeature || slot.feature == feature) && name_of(slot) == name) {
            return slot;
        }
    }
}

void ProvidedCapabilities::grow(Table &table) {
    std::vector<Slot> old(table.slots.size() * 2);
    old.swap(table.slots);
    const std::size_t mask = table.slots.size() - 1;
    for (const Slot &slot : old) {
        if (slot.length == 0) continue;
        std::size_t i = slot.hash & mask;
        while (table.slots[i].length != 0) i = (i + 1) & mask;
        table.slots[i] = slot;
    }
}

bool ProvidedCapabilities::insert(Table &table, uint32_t hash, uint32_t key, uint32_t feature, std::string_view name) {
    if (!within_load(table.used + 1, table.slots.size())) grow(table);
    const Slot &found = find(table, hash, key, name);
    if (found.length != 0) return false;
    const uint32_t offset = append(name);
    table.slots[static_cast<std::size_t>(&found - table.slots.data())] =
        Slot{hash, feature, offset, static_cast<uint32_t>(name.size())};
    ++table.used;
    return true;
}

void ProvidedCapabilities::begin_feature() {
    ++feature_count_;
    current_name_.clear();
}

void ProvidedCapabilities::feature_name(std::string_view name) {
    current_name_.assign(name);  // filed by end_feature
}

bool ProvidedCapabilities::capability(std::string_view name) {
    const uint32_t feature = feature_count_ - 1;
    const uint32_t hash = name_hash(name, feature);
    return insert(capabilities_, hash, feature, feature, name);
}

bool ProvidedCapabilities::end_feature() {
    return insert(features_, name_hash(current_name_, 0), kNoFeature, feature_count_ - 1, current_name_);
}

uint32_t ProvidedCapabilities::find_feature(std::string_view name) const {
    const Slot &slot = find(features_, name_hash(name, 0), kNoFeature, name);
    return slot.length == 0 ? kNoFeature : slot.feature;
}

bool ProvidedCapabilities::has_capability(uint32_t feature, std::string_view name) const {
    return find(capabilities_, name_hash(name, feature), feature, name).length != 0;
}

}  // namespace imagecheckd
