// Interned names: each distinct feature or capability name is held once,
// however many findings of however many operations name it, and findings
// refer to it by a 32-bit id.
//
// A name lives as long as it has references; the last release frees it and
// its id is used again. name_cost says what a name costs while it is held,
// so that the store can charge it to the findings budget. Not locked: the
// operation store calls it under its own mutex.
#ifndef IMAGECHECKD_NAME_POOL_H
#define IMAGECHECKD_NAME_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace imagecheckd {

// Bytes a held name costs beyond its text: its hash node, bucket and the
// id tables (measured on glibc x86-64, rounded up).
constexpr size_t kNameOverheadBytes = 96;

inline size_t name_cost(std::string_view name) { return name.size() + kNameOverheadBytes; }

struct NamePool {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
    std::vector<const std::string *> texts;  // by id; nullptr for a free id
    std::vector<uint32_t> refs;              // by id
    std::vector<uint32_t> free_ids;
};

// True when `name` is held.
bool name_held(const NamePool &pool, std::string_view name);

// Adds one reference to `name`, interning it when it is new. Returns its id.
uint32_t name_acquire(NamePool *pool, std::string_view name);

// Drops one reference; returns the bytes freed (name_cost of the name when
// this was its last reference, else 0). Precondition: `id` is held.
size_t name_release(NamePool *pool, uint32_t id);

// The text of a held id.
std::string_view name_text(const NamePool &pool, uint32_t id);

}  // namespace imagecheckd

#endif
