#include "manifest_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_json.h"
#include "engine_limits.h"

namespace imagecheckd {
namespace {

using nlohmann::json;

// What a value is, for "must be ..., not <kind>".
enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

const char *kind_text(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    return "something else";
}

// What an open container is in the manifest's layout. Other: anything the
// layout does not read (a value of the wrong kind, an unknown member's
// value); only its shape is checked.
enum class Role : uint8_t { Top, Image, Features, Feature, Capabilities, Other };

// The members the layout knows, as bits of Frame::seen.
enum Member : uint8_t {
    kNoMember = 0,
    kImage = 1,
    kFeatures = 2,
    kName = 4,
    kVersion = 8,
    kCapabilities = 16,
    kUnknown = 32,
};

Member known_member(Role role, std::string_view key) {
    switch (role) {
        case Role::Top:
            if (key == "image") return kImage;
            if (key == "features") return kFeatures;
            return kUnknown;
        case Role::Image:
            if (key == "name") return kName;
            if (key == "version") return kVersion;
            return kUnknown;
        case Role::Feature:
            if (key == "name") return kName;
            if (key == "capabilities") return kCapabilities;
            return kUnknown;
        default: return kUnknown;
    }
}

struct Frame {
    Role role;
    Member member = kNoMember;  // object: the member whose value comes next
    uint8_t seen = 0;           // object: the known members seen so far
    std::size_t count = 0;      // array: the elements so far
    // Object: the names of the other members seen, made at the first one.
    std::unique_ptr<std::unordered_set<std::string>> other_keys;
};

// Where a content fault comes in the order of checks (header comment):
// compared as a tuple, the least is reported. `key` orders unknown members
// of one object by name, as a tree's sorted members would come.
struct Rank {
    enum Stage : uint8_t { kTopMembers, kImageObject, kImageMembers, kImageName, kImageVersion, kFeatureList, kFeature };
    enum Step : uint8_t { kNotObject, kMembers, kFeatureNameStep, kCapabilityList, kCapability, kRepeated };
    Rank() = default;
    Rank(uint8_t stage_, std::size_t feature_ = 0, uint8_t step_ = 0, std::size_t cap_ = 0, std::string_view key_ = {})
        : stage(stage_), feature(feature_), step(step_), cap(cap_), key(key_) {}

    uint8_t stage = 0;
    std::size_t feature = 0;
    uint8_t step = 0;
    std::size_t cap = 0;
    std::string_view key;

    bool operator<(const Rank &other) const {
        return std::tie(stage, feature, step, cap, key) <
               std::tie(other.stage, other.feature, other.step, other.cap, other.key);
    }
};

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string element(std::string_view where, std::size_t index) {
    return std::string(where) + "[" + std::to_string(index) + "]";
}

std::string feature_path(std::size_t feature) {
    return element("features", feature);
}

class Reader {
public:
    explicit Reader(ManifestSink &sink) : sink_(sink) { frames_.reserve(kMaxJsonDepth + 1); }

    // The outcome once the parser has returned `parsed`.
    bool finish(bool parsed, std::string *error) {
        if (!parsed) {
            *error = "manifest " + shape_error_;
            return false;
        }
        if (top_ != Kind::Object) {
            *error = std::string("manifest must be a JSON object, not ") + kind_text(top_);
            return false;
        }
        if (has_fault_) {
            *error = "manifest: " + fault_;
            return false;
        }
        return true;
    }

    // The library's SAX interface.
    bool null() { return value(Kind::Null, {}); }
    bool boolean(bool) { return value(Kind::Boolean, {}); }
    bool number_integer(json::number_integer_t) { return value(Kind::Number, {}); }
    bool number_unsigned(json::number_unsigned_t) { return value(Kind::Number, {}); }
    bool number_float(json::number_float_t, const std::string &) { return value(Kind::Number, {}); }
    bool string(std::string &text) { return value(Kind::String, text); }
    bool binary(json::binary_t &) { return value(Kind::Null, {}); }  // not in JSON text
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool key(std::string &name);
    bool end_object();
    bool end_array();
    bool parse_error(std::size_t, const std::string &, const json::exception &e) {
        shape_error_ = "is not valid JSON: " + library_message(e);
        return false;
    }

private:
    // A value (a scalar, or a container about to open) at the current place;
    // returns the role of the container.
    Role place(Kind kind, std::string_view text);
    bool value(Kind kind, std::string_view text) {
        place(kind, text);
        return true;
    }
    bool open(Kind kind) {
        frames_.push_back(Frame{place(kind, {}), kNoMember, 0, 0, nullptr});
        if (frames_.size() <= static_cast<std::size_t>(kMaxJsonDepth)) return true;
        shape_error_ = "nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }

    // Whether a fault of this rank comes before the one kept (if any).
    bool first(const Rank &rank) const { return !has_fault_ || rank < fault_rank_; }
    void keep(const Rank &rank, std::string text) {
        has_fault_ = true;
        fault_ = std::move(text);
        fault_key_ = std::string(rank.key);
        fault_rank_ = rank;
        fault_rank_.key = fault_key_;
    }
    void fault(const Rank &rank, const std::string &where, const char *what) {
        if (first(rank)) keep(rank, where + what);
    }
    void wrong_kind(const Rank &rank, const std::string &where, const char *wanted, Kind kind) {
        if (first(rank)) keep(rank, where + " must be " + wanted + ", not " + kind_text(kind));
    }
    // A name (a string of 1 to kMaxNameBytes bytes, no control characters);
    // false with the fault kept when it is not one.
    bool name(const Rank &rank, const std::string &where, Kind kind, std::string_view text);

    ManifestSink &sink_;
    std::vector<Frame> frames_;
    Kind top_ = Kind::Null;
    std::string shape_error_;  // a fault of the text: ends the parse
    bool has_fault_ = false;   // a content fault is kept; calls to the sink have stopped
    std::string fault_;
    std::string fault_key_;
    Rank fault_rank_;
    // The feature being read (features do not nest): its index, whether its
    // name is valid, the name.
    std::size_t feature_ = 0;
    bool feature_named_ = false;
    std::string feature_text_;
};

bool Reader::name(const Rank &rank, const std::string &where, Kind kind, std::string_view text) {
    if (kind != Kind::String) {
        wrong_kind(rank, where, "a string", kind);
        return false;
    }
    if (text.empty() || text.size() > kMaxNameBytes) {
        if (first(rank)) {
            keep(rank, where + " must be 1 to " + std::to_string(kMaxNameBytes) + " bytes long, not " +
                           std::to_string(text.size()));
        }
        return false;
    }
    if (has_control(text)) {
        fault(rank, where, " must not hold control characters");
        return false;
    }
    return true;
}

Role Reader::place(Kind kind, std::string_view text) {
    if (frames_.empty()) {
        top_ = kind;
        return kind == Kind::Object ? Role::Top : Role::Other;
    }
    Frame &frame = frames_.back();
    switch (frame.role) {
        case Role::Top:
            if (frame.member == kImage) {
                if (kind == Kind::Object) return Role::Image;
                wrong_kind({Rank::kImageObject}, "image", "an object", kind);
            } else if (frame.member == kFeatures) {
                if (kind == Kind::Array) return Role::Features;
                wrong_kind({Rank::kFeatureList}, "features", "an array", kind);
            }
            return Role::Other;
        case Role::Image:
            if (frame.member == kName) {
                if (name({Rank::kImageName}, "image.name", kind, text) && !has_fault_) sink_.image_name(text);
            } else if (frame.member == kVersion) {
                if (name({Rank::kImageVersion}, "image.version", kind, text) && !has_fault_) sink_.image_version(text);
            }
            return Role::Other;
        case Role::Features: {
            const std::size_t index = frame.count++;
            if (kind == Kind::Object) {
                feature_ = index;
                feature_named_ = false;
                if (!has_fault_) sink_.begin_feature();
                return Role::Feature;
            }
            fault({Rank::kFeature, index, Rank::kNotObject}, feature_path(index), " must be an object");
            return Role::Other;
        }
        case Role::Feature:
            if (frame.member == kName) {
                feature_named_ = name({Rank::kFeature, feature_, Rank::kFeatureNameStep},
                                      feature_path(feature_) + ".name", kind, text);
                if (feature_named_ && !has_fault_) {
                    feature_text_.assign(text);
                    sink_.feature_name(text);
                }
            } else if (frame.member == kCapabilities) {
                if (kind == Kind::Array) return Role::Capabilities;
                wrong_kind({Rank::kFeature, feature_, Rank::kCapabilityList}, feature_path(feature_) + ".capabilities",
                           "an array", kind);
            }
            return Role::Other;
        case Role::Capabilities: {
            const std::size_t index = frame.count++;
            const Rank rank{Rank::kFeature, feature_, Rank::kCapability, index};
            // The path is built only for a fault (the names below are the hot path).
            if (kind == Kind::String && !text.empty() && text.size() <= kMaxNameBytes && !has_control(text)) {
                if (!has_fault_ && !sink_.capability(text)) {
                    keep(rank, element(feature_path(feature_) + ".capabilities", index) + " repeats the capability \"" +
                                   std::string(text) + "\"");
                }
            } else if (first(rank)) {
                name(rank, element(feature_path(feature_) + ".capabilities", index), kind, text);
            }
            return Role::Other;
        }
        case Role::Other: return Role::Other;
    }
    return Role::Other;
}

bool Reader::key(std::string &name) {
    Frame &frame = frames_.back();
    const Member member = known_member(frame.role, name);
    if (member != kUnknown) {
        if ((frame.seen & member) != 0) {
            shape_error_ = "has the member \"" + name + "\" twice in one object";
            return false;
        }
        frame.seen |= member;
    } else {
        if (!frame.other_keys) frame.other_keys = std::make_unique<std::unordered_set<std::string>>();
        if (!frame.other_keys->insert(name).second) {
            shape_error_ = "has the member \"" + name + "\" twice in one object";
            return false;
        }
    }
    frame.member = member;
    if (member == kUnknown) {
        switch (frame.role) {
            case Role::Top: fault({Rank::kTopMembers, 0, 0, 0, name}, name, " is not a known member"); break;
            case Role::Image:
                fault({Rank::kImageMembers, 0, 0, 0, name}, "image." + name, " is not a known member");
                break;
            case Role::Feature:
                fault({Rank::kFeature, feature_, Rank::kMembers, 0, name}, feature_path(feature_) + "." + name,
                      " is not a known member");
                break;
            default: break;
        }
    }
    return true;
}

bool Reader::end_object() {
    const Frame &frame = frames_.back();
    switch (frame.role) {
        case Role::Top:
            if ((frame.seen & kImage) == 0) fault({Rank::kImageObject}, "image", " is missing");
            if ((frame.seen & kFeatures) == 0) fault({Rank::kFeatureList}, "features", " is missing");
            break;
        case Role::Image:
            if ((frame.seen & kName) == 0) fault({Rank::kImageName}, "image.name", " is missing");
            if ((frame.seen & kVersion) == 0) fault({Rank::kImageVersion}, "image.version", " is missing");
            break;
        case Role::Feature:
            if ((frame.seen & kName) == 0) {
                fault({Rank::kFeature, feature_, Rank::kFeatureNameStep}, feature_path(feature_) + ".name", " is missing");
            }
            if ((frame.seen & kCapabilities) == 0) {
                fault({Rank::kFeature, feature_, Rank::kCapabilityList}, feature_path(feature_) + ".capabilities",
                      " is missing");
            }
            // Any fault kept comes before this one, so it is looked at only without.
            if (!has_fault_ && feature_named_ && !sink_.end_feature()) {
                keep({Rank::kFeature, feature_, Rank::kRepeated}, feature_path(feature_) + " repeats the feature \"" +
                                                                      feature_text_ + "\"");
            }
            break;
        default: break;
    }
    frames_.pop_back();
    return true;
}

bool Reader::end_array() {
    const Frame &frame = frames_.back();
    std::string where;
    Rank rank;
    std::size_t limit = 0;
    if (frame.role == Role::Features) {
        where = "features";
        rank = {Rank::kFeatureList};
        limit = kMaxImageFeatures;
    } else if (frame.role == Role::Capabilities) {
        where = feature_path(feature_) + ".capabilities";
        rank = {Rank::kFeature, feature_, Rank::kCapabilityList};
        limit = kMaxFeatureCapabilities;
    }
    if (limit != 0 && frame.count > limit && first(rank)) {
        keep(rank, where + " has " + std::to_string(frame.count) + " entries, more than the limit of " +
                       std::to_string(limit));
    }
    frames_.pop_back();
    return true;
}

}  // namespace

bool read_manifest_json(std::string_view text, ManifestSink &sink, std::string *error) {
    try {
        sink.begin_manifest(text);
        Reader reader(sink);
        const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
        return reader.finish(parsed, error);
    } catch (const json::exception &e) {
        *error = "manifest is not valid JSON: " + library_message(e);
    } catch (const std::exception &e) {
        *error = std::string("manifest cannot be read: ") + e.what();
    }
    return false;
}

}  // namespace imagecheckd
