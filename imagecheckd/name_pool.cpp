/*
 * Keeps a name-to-id map and two tables indexed by id in step. Acquiring a new name takes a freed
 * id first, and releasing the last reference puts the id back on the free list.
 */
#include "name_pool.h"

namespace imagecheckd {

bool name_held(const NamePool &pool, std::string_view name) { return pool.ids.find(name) != pool.ids.end(); }

uint32_t name_acquire(NamePool *pool, std::string_view name) {
    auto found = pool->ids.find(name);
    if (found != pool->ids.end()) {
        ++pool->refs[found->second];
        return found->second;
    }
    uint32_t id;
    if (!pool->free_ids.empty()) {
        id = pool->free_ids.back();
        pool->free_ids.pop_back();
    } else {
        // texts and refs grow together, so the new id is valid in both.
        id = static_cast<uint32_t>(pool->texts.size());
        pool->texts.push_back(nullptr);
        pool->refs.push_back(0);
    }
    // Node keys stay where they are, so the table may point at them.
    const auto inserted = pool->ids.emplace(std::string(name), id).first;
    pool->texts[id] = &inserted->first;
    pool->refs[id] = 1;
    return id;
}

size_t name_release(NamePool *pool, uint32_t id) {
    if (--pool->refs[id] != 0) return 0;
    // Must come before the erase: texts[id] points at the key inside the map node.
    const size_t freed = name_cost(*pool->texts[id]);
    pool->ids.erase(pool->ids.find(std::string_view(*pool->texts[id])));
    pool->texts[id] = nullptr;
    pool->free_ids.push_back(id);
    return freed;
}

std::string_view name_text(const NamePool &pool, uint32_t id) { return *pool.texts[id]; }

}  // namespace imagecheckd
