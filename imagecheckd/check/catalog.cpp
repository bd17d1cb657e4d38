/*
 * Turns catalog text, or the file that holds it, into a Catalog or into one message about the
 * first fault found. load_catalog reads the bytes and passes them to parse_catalog, which runs
 * parse_or_say_why with a string of its own, so callers may pass a null `error` while the readers
 * below need no null checks. The walk goes top down, from document to read_feature to
 * read_capability, and each step hands on the path of its element for use in messages. The first
 * failure ends the walk and the half-filled result is dropped.
 */
#include "catalog.h"

#include <limits>
#include <unordered_map>

#include "bounded_json.h"
#include "engine_limits.h"
#include "file_snapshot.h"

namespace imagecheckd {
namespace {

using nlohmann::json;

// Upper bound of the format number and of both kinds of index. Numbers are read as uint64_t and
// held to this bound first, so 4294967296 is refused instead of wrapping to 0 in a uint32_t field.
constexpr uint64_t kMaxIndex = std::numeric_limits<uint32_t>::max();

// Matches the exact text, so "Strict" is refused just as "hard" is, and CapRequirement::None
// cannot come from a catalog. The refused text can be quoted in the message because read_name has
// already limited its length and ruled out control characters.
bool read_requirement(const json &object, const std::string &where, CapRequirement *out, std::string *error) {
    std::string text;
    if (!read_name(object, where, "requirement", kMaxNameBytes, &text, error)) return false;
    if (text == "strict") {
        *out = CapRequirement::Strict;
    } else if (text == "loose") {
        *out = CapRequirement::Loose;
    } else {
        *error = member_path(where, "requirement") + " must be \"strict\" or \"loose\", not \"" + text + "\"";
        return false;
    }
    return true;
}

bool read_capability(const json &value, const std::string &where, CatalogCapability *cap, std::string *error) {
    if (!value.is_object()) {
        *error = where + " must be an object";
        return false;
    }
    uint64_t index = 0;
    // The order decides which fault is reported. With "requirment" written in place of
    // "requirement", the unknown member is named, which points at the typo, and not the missing
    // one.
    if (!check_members(value, where, {"capIndex", "name", "requirement"}, error) ||
        !read_number(value, where, "capIndex", 1, kMaxIndex, &index, error) ||
        !read_name(value, where, "name", kMaxNameBytes, &cap->name, error) ||
        !read_requirement(value, where, &cap->requirement, error)) {
        return false;
    }
    // The cast loses nothing, since read_number kept `index` within 1 to 4294967295.
    cap->cap_index = static_cast<uint32_t>(index);
    return true;
}

bool read_feature(const json &value, const std::string &where, CatalogFeature *feature, std::string *error) {
    if (!value.is_object()) {
        *error = where + " must be an object";
        return false;
    }
    uint64_t index = 0;
    const json *capabilities = nullptr;
    if (!check_members(value, where, {"featureIndex", "name", "capabilities"}, error) ||
        !read_number(value, where, "featureIndex", 1, kMaxIndex, &index, error) ||
        !read_name(value, where, "name", kMaxNameBytes, &feature->name, error) ||
        !read_array(value, where, "capabilities", kMaxFeatureCapabilities, &capabilities, error)) {
        return false;
    }
    // The range above starts at 1, not 2, so that this reserved index gets a message of its own,
    // while 0 gets the range message.
    if (index == kCheckServiceIndex) {
        *error = member_path(where, "featureIndex") + " is 1, the check service itself, not a running feature";
        return false;
    }
    feature->feature_index = static_cast<uint32_t>(index);
    const std::string caps_where = member_path(where, "capabilities");
    // Each map leads from a value to the position of its first holder. They live for one feature
    // only, so two features may both have a capability 3 or a capability named "bfd".
    std::unordered_map<uint32_t, std::size_t> index_seen;
    std::unordered_map<std::string, std::size_t> name_seen;
    // Sized once, so that each element is filled in place. read_array has already limited the
    // count, which also bounds this allocation.
    feature->capabilities.resize(capabilities->size());
    for (std::size_t i = 0; i < capabilities->size(); ++i) {
        const std::string item_where = element_path(caps_where, i);
        CatalogCapability &cap = feature->capabilities[i];
        if (!read_capability((*capabilities)[i], item_where, &cap, error)) return false;
        // emplace leaves an existing entry alone, so on a repeat `at->second` is still the first
        // holder. If elements 0 and 1 both have capIndex 3, the message names capabilities[1] and
        // adds "also" capabilities[0].
        if (const auto [at, fresh] = index_seen.emplace(cap.cap_index, i); !fresh) {
            *error = member_path(item_where, "capIndex") + " " + std::to_string(cap.cap_index) +
                     " is used twice (also " + element_path(caps_where, at->second) + ")";
            return false;
        }
        if (const auto [at, fresh] = name_seen.emplace(cap.name, i); !fresh) {
            *error = member_path(item_where, "name") + " \"" + cap.name + "\" is used twice (also " +
                     element_path(caps_where, at->second) + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Writes to `error` without checking it, so it must not be null.
std::optional<Catalog> parse_or_say_why(std::string_view text, std::string *error) {
    try {
        std::string why;
        const auto document = parse_bounded_json(text, kMaxJsonDepth, &why);
        if (!document) {
            *error = "catalog " + why;
            return std::nullopt;
        }
        uint64_t format = 0;
        const json *features = nullptr;
        if (!check_members(*document, "", {"catalogFormat", "features"}, error) ||
            !read_number(*document, "", "catalogFormat", 0, kMaxIndex, &format, error)) {
            return std::nullopt;
        }
        // Settled before `features` is read, so entries of another format are not judged by this
        // one's rules. The number is read from 0 up, so a format of 0 also ends here as unknown.
        if (format != kCatalogFormat) {
            *error = "unknown catalogFormat " + std::to_string(format) + " (this check reads " +
                     std::to_string(kCatalogFormat) + ")";
            return std::nullopt;
        }
        if (!read_array(*document, "", "features", kMaxCatalogFeatures, &features, error)) return std::nullopt;
        Catalog catalog;
        // These maps span the whole catalog: a feature index or name may occur once in the
        // document.
        std::unordered_map<uint32_t, std::size_t> index_seen;
        std::unordered_map<std::string, std::size_t> name_seen;
        catalog.features.resize(features->size());
        for (std::size_t i = 0; i < features->size(); ++i) {
            const std::string where = element_path("features", i);
            CatalogFeature &feature = catalog.features[i];
            if (!read_feature((*features)[i], where, &feature, error)) return std::nullopt;
            if (const auto [at, fresh] = index_seen.emplace(feature.feature_index, i); !fresh) {
                *error = member_path(where, "featureIndex") + " " + std::to_string(feature.feature_index) +
                         " is used twice (also " + element_path("features", at->second) + ")";
                return std::nullopt;
            }
            if (const auto [at, fresh] = name_seen.emplace(feature.name, i); !fresh) {
                *error = member_path(where, "name") + " \"" + feature.name + "\" is used twice (also " +
                         element_path("features", at->second) + ")";
                return std::nullopt;
            }
        }
        return catalog;
    } catch (const std::exception &e) {
        *error = std::string("catalog cannot be read: ") + e.what();
    }
    // Reached only after the handler above, since every path through the try block returns.
    return std::nullopt;
}

}  // namespace

std::optional<Catalog> parse_catalog(std::string_view text, std::string *error) {
    std::string why;
    auto catalog = parse_or_say_why(text, &why);
    if (!catalog && error != nullptr) *error = why;
    return catalog;
}

std::optional<Catalog> load_catalog(const std::string &path, std::string *error) {
    std::string why;
    try {
        FileSnapshot file;
        if (!read_file_snapshot(path, kMaxCatalogFileBytes, kMaxCatalogFileBytes, &file, &why)) {
            // The reader's reason already contains the path, so only "catalog: " goes in front.
            // Parse errors know nothing of the file, so the path is added to them below.
            if (error != nullptr) *error = "catalog: " + why;
            return std::nullopt;
        }
        // The Catalog holds its names as its own strings, so it stays valid after `file` is gone.
        auto catalog = parse_catalog(file.bytes, &why);
        if (!catalog && error != nullptr) *error = path + ": " + why;
        return catalog;
    } catch (const std::exception &e) {
        if (error != nullptr) *error = path + ": catalog cannot be read: " + e.what();
    }
    return std::nullopt;
}

}  // namespace imagecheckd
