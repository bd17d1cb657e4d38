// JSON documents read with nlohmann-json under the engine's bounds.
//
// The catalog is read through this unit (the manifest has a one-pass reader
// of its own, manifest_reader.h, with the same bounds and messages). Beyond what the library checks (syntax, UTF-8 in
// strings), it refuses a document that nests deeper than a given number of
// levels, an object that names a member twice (the library would keep the
// last one silently), and a top level that is not an object. The member
// readers below give errors that name where in the document the fault is.
//
// Pure functions; never throw; safe from any thread.
#ifndef IMAGECHECKD_CHECK_BOUNDED_JSON_H
#define IMAGECHECKD_CHECK_BOUNDED_JSON_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace imagecheckd {

// Parses `text` as one JSON object nested at most `max_depth` levels (the top
// object is level 1). On failure returns nullopt and says why in `error`.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, int max_depth, std::string *error);

// Each reader below checks one member of the object `object` found at
// `where` (a path such as "features[2]"); on failure it returns false and
// says in `error` which member at `where` is wrong and how.

// Fails when `object` has a member not in `known`.
bool check_members(const nlohmann::json &object, std::string_view where, std::initializer_list<std::string_view> known,
                   std::string *error);

// The member `key` as a name: a string of 1 to `max_bytes` bytes without
// control characters.
bool read_name(const nlohmann::json &object, std::string_view where, const char *key, std::size_t max_bytes,
               std::string *out, std::string *error);

// A name held directly by `value` (an array element) found at `where`.
bool read_name_value(const nlohmann::json &value, std::string_view where, std::size_t max_bytes, std::string *out,
                     std::string *error);

// The member `key` as a whole number within [min, max].
bool read_number(const nlohmann::json &object, std::string_view where, const char *key, uint64_t min, uint64_t max,
                 uint64_t *out, std::string *error);

// The member `key` as an array of at most `max_items` elements.
bool read_array(const nlohmann::json &object, std::string_view where, const char *key, std::size_t max_items,
                const nlohmann::json **out, std::string *error);

// The member `key` as an object.
bool read_object(const nlohmann::json &object, std::string_view where, const char *key, const nlohmann::json **out,
                 std::string *error);

// The library's message of `e` without its tag ("[json.exception.parse_error.101] ").
std::string library_message(const std::exception &e);

// "where.key", or "key" when `where` is empty.
std::string member_path(std::string_view where, std::string_view key);

// "where[index]".
std::string element_path(std::string_view where, std::size_t index);

}  // namespace imagecheckd

#endif
