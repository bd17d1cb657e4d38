/*
 * Checks a JSON text in one pass, builds it in a second, then reads typed members out of the
 * result. parse_bounded_json lets ShapeCheck walk the text and calls the building parser only when
 * that walk succeeds. The readers fetch a member through find_member, test its type before its
 * value, and write *out only on success. Each refusal returns false, null or an empty optional and
 * leaves one message in *error; the readers' messages begin with the member's path.
 */
#include "bounded_json.h"

#include <set>
#include <vector>

namespace imagecheckd {
namespace {

using nlohmann::json;

// The phrases carry their article because callers append them directly after "not ".
const char *type_text(const json &value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        default: return "something else";
    }
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast keeps non-ASCII text acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Here `where` is already the full path of the value, not that of its parent.
bool check_name_text(const json &value, std::string_view where, std::size_t max_bytes, std::string *out,
                     std::string *error) {
    if (!value.is_string()) {
        *error = std::string(where) + " must be a string, not " + type_text(value);
        return false;
    }
    const auto &text = value.get_ref<const std::string &>();
    // The limit counts bytes, not characters: a two-byte UTF-8 letter uses up two of max_bytes.
    if (text.empty() || text.size() > max_bytes) {
        *error = std::string(where) + " must be 1 to " + std::to_string(max_bytes) + " bytes long, not " +
                 std::to_string(text.size());
        return false;
    }
    if (has_control(text)) {
        *error = std::string(where) + " must not hold control characters";
        return false;
    }
    *out = text;
    return true;
}

// The pointer returned points into `object`, so it is usable only while that document lives and is
// not changed.
const json *find_member(const json &object, std::string_view where, const char *key, std::string *error) {
    const auto found = object.find(key);
    if (found == object.end()) {
        *error = member_path(where, key) + " is missing";
        return nullptr;
    }
    return &*found;
}

}  // namespace

// Drops the library's leading tag: "[json.exception.parse_error.101] parse error ..." becomes
// "parse error ...". A message without such a tag is kept whole.
std::string library_message(const std::exception &e) {
    std::string_view message = e.what();
    if (!message.empty() && message.front() == '[') {
        const std::size_t end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// An empty `where` stands for the top level: "" and "name" give "name", while "rows" and "name"
// give "rows.name".
std::string member_path(std::string_view where, std::string_view key) {
    if (where.empty()) return std::string(key);
    std::string path(where);
    path += '.';
    path += key;
    return path;
}

// The index is zero-based, as in the array: "rows" and 2 give "rows[2]".
std::string element_path(std::string_view where, std::size_t index) {
    return std::string(where) + "[" + std::to_string(index) + "]";
}

namespace {

// First pass over the text: syntax, nesting depth and repeated members,
// without building anything, so that a refused document costs no memory and
// stops at its first fault. (The library's callback parser is no help here:
// it scans the enclosing array again after each element, which is quadratic.)
class ShapeCheck : public json::json_sax_t {
public:
    // max_depth must not be negative, because within_depth compares it as an unsigned size.
    explicit ShapeCheck(int max_depth) : max_depth_(max_depth) {}
    // Set just before a callback returns false, which makes the library stop parsing and sax_parse
    // return false.
    std::string error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override {
        // The container is pushed before the test so that it counts itself. With max_depth 2, "[["
        // passes and a third "[" makes the size 3 and is refused.
        open_.emplace_back();
        return within_depth();
    }
    bool key(string_t &name) override {
        if (open_.back().insert(name).second) return true;
        error = "has the member \"" + name + "\" twice in one object";
        return false;
    }
    bool end_object() override {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        // The set stays empty, but the entry makes arrays count towards the depth and gives
        // end_array something to pop.
        open_.emplace_back();
        return within_depth();
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const json::exception &e) override {
        error = "is not valid JSON: " + library_message(e);
        return false;
    }

private:
    bool within_depth() {
        if (open_.size() <= static_cast<std::size_t>(max_depth_)) return true;
        error = "nests deeper than " + std::to_string(max_depth_) + " levels";
        return false;
    }
    int max_depth_;
    // One entry per open container: the member names seen (none for arrays).
    std::vector<std::set<std::string>> open_;
};

}  // namespace

std::optional<json> parse_bounded_json(std::string_view text, int max_depth, std::string *error) {
    try {
        ShapeCheck shape(max_depth);
        // By default the library also refuses text left over after the first complete value.
        if (!json::sax_parse(text.begin(), text.end(), &shape)) {
            *error = shape.error;
            return std::nullopt;
        }
        // Within bounds and well formed: the library's plain parser builds it.
        json document = json::parse(text.begin(), text.end());
        // The readers look members up by name, so a well-formed array or scalar at the top is
        // refused here.
        if (!document.is_object()) {
            *error = std::string("must be a JSON object, not ") + type_text(document);
            return std::nullopt;
        }
        return document;
    } catch (const json::exception &e) {
        *error = "is not valid JSON: " + library_message(e);
    } catch (const std::exception &e) {
        *error = std::string("cannot be read: ") + e.what();
    }
    return std::nullopt;
}

// Only unknown names are refused; a known member that is absent is reported by the reader that
// asks for it.
bool check_members(const json &object, std::string_view where, std::initializer_list<std::string_view> known,
                   std::string *error) {
    for (const auto &item : object.items()) {
        bool found = false;
        for (const auto key : known) found = found || item.key() == key;
        if (!found) {
            *error = member_path(where, item.key()) + " is not a known member";
            return false;
        }
    }
    return true;
}

bool read_name(const json &object, std::string_view where, const char *key, std::size_t max_bytes, std::string *out,
               std::string *error) {
    const json *value = find_member(object, where, key, error);
    // The && keeps a missing member from being dereferenced, and find_member's message then
    // stands.
    return value != nullptr && check_name_text(*value, member_path(where, key), max_bytes, out, error);
}

// For a value already in hand, such as an array element, whose path the caller supplies.
bool read_name_value(const json &value, std::string_view where, std::size_t max_bytes, std::string *out,
                     std::string *error) {
    return check_name_text(value, where, max_bytes, out, error);
}

bool read_number(const json &object, std::string_view where, const char *key, uint64_t min, uint64_t max, uint64_t *out,
                 std::string *error) {
    const json *value = find_member(object, where, key, error);
    if (value == nullptr) return false;
    const std::string path = member_path(where, key);
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    // The library reads a non-negative whole number as unsigned, a negative
    // one as integer, and one with a fraction or exponent as float.
    if (!value->is_number_unsigned()) {
        // A number is quoted as the library prints it, such as -5 or 1.5; other values are named
        // by type only. Even 5.0 ends here, because it was read as a float.
        const std::string got = value->is_number() ? value->dump() : type_text(*value);
        *error = path + " must be a whole number from " + range + ", not " + got;
        return false;
    }
    const uint64_t number = value->get<uint64_t>();
    // Both ends are allowed: with 1 to 10, 10 passes and 11 is refused.
    if (number < min || number > max) {
        *error = path + " must be a whole number from " + range + ", not " + std::to_string(number);
        return false;
    }
    *out = number;
    return true;
}

// *out points into `object` and must not outlive it. The elements are not examined here.
bool read_array(const json &object, std::string_view where, const char *key, std::size_t max_items, const json **out,
                std::string *error) {
    const json *value = find_member(object, where, key, error);
    if (value == nullptr) return false;
    const std::string path = member_path(where, key);
    if (!value->is_array()) {
        *error = path + " must be an array, not " + type_text(*value);
        return false;
    }
    // An array of exactly max_items passes, and so does an empty one.
    if (value->size() > max_items) {
        *error = path + " has " + std::to_string(value->size()) + " entries, more than the limit of " +
                 std::to_string(max_items);
        return false;
    }
    *out = value;
    return true;
}

// As with read_array, *out borrows from `object`; the inner members are left for the caller to
// check.
bool read_object(const json &object, std::string_view where, const char *key, const json **out, std::string *error) {
    const json *value = find_member(object, where, key, error);
    if (value == nullptr) return false;
    if (!value->is_object()) {
        *error = member_path(where, key) + " must be an object, not " + type_text(*value);
        return false;
    }
    *out = value;
    return true;
}

}  // namespace imagecheckd
