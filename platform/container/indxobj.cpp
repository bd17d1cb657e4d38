// Indexed-object container: a std::set of element pointers behind the
// control block's impl pointer, ordered by the caller's comparator.
//
// Lookups pass the caller's key straight to the comparator against held
// elements, so a key only needs the fields the comparator reads. A null key
// or element is refused before the comparator sees it: comparators of this
// platform answer -1 for a null argument in either position, which is no
// ordering at all and would corrupt the tree.
#include <new>

#include "indexed_container.h"

namespace platform {

IndexedContainer *indexed_container_of(const indxobj_ctl_t *ctl) {
    if (ctl == nullptr || ctl->magic != kIndexedContainerMagic) return nullptr;
    return static_cast<IndexedContainer *>(ctl->impl);
}

void release_indexed_container(indxobj_ctl_t *ctl) {
    delete indexed_container_of(ctl);
    if (ctl != nullptr) *ctl = indxobj_ctl_t{};
}

}  // namespace platform

using platform::IndexedContainer;
using platform::indexed_container_of;

extern "C" {

uint32_t indxobj_size(indxobj_ctl_t *ctl) {
    const IndexedContainer *container = indexed_container_of(ctl);
    return container == nullptr ? 0 : static_cast<uint32_t>(container->elements.size());
}

// A container already in the block is released; its elements are not, since
// they belong to whoever inserted them. On failure the block is unchanged.
int indxobj_create(indxobj_ctl_t *ctl, uint32_t kind, uint32_t unique, indxobj_cmp_fn cmp, uint32_t flags) {
    if (ctl == nullptr || cmp == nullptr || kind != 1 || unique != 1 || flags != 1) {
        return platform::kIndxobjBadArguments;
    }
    IndexedContainer *fresh = new (std::nothrow) IndexedContainer(cmp);
    if (fresh == nullptr) return platform::kIndxobjNoMemory;
    delete indexed_container_of(ctl);
    ctl->impl = fresh;
    ctl->magic = platform::kIndexedContainerMagic;
    ctl->reserved = 0;
    return INDXOBJ_READY;
}

// The element is placed by the comparator; the key must compare equal to it,
// otherwise later lookups by that key would not find what was inserted.
void *indxobj_add(indxobj_ctl_t *ctl, void *key, void *element) {
    IndexedContainer *container = indexed_container_of(ctl);
    if (container == nullptr || key == nullptr || element == nullptr) return nullptr;
    if (key != element && container->elements.key_comp().cmp(key, element) != 0) return nullptr;
    if (container->elements.size() >= UINT32_MAX) return nullptr;
    try {
        return container->elements.insert(element).second ? element : nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void *indxobj_find(indxobj_ctl_t *ctl, void *key, uint32_t flags) {
    IndexedContainer *container = indexed_container_of(ctl);
    if (container == nullptr || key == nullptr || flags != 0) return nullptr;
    auto it = container->elements.find(key);
    return it == container->elements.end() ? nullptr : *it;
}

void *indxobj_remove(indxobj_ctl_t *ctl, void *key) {
    IndexedContainer *container = indexed_container_of(ctl);
    if (container == nullptr || key == nullptr) return nullptr;
    auto it = container->elements.find(key);
    if (it == container->elements.end()) return nullptr;
    void *element = *it;
    container->elements.erase(it);
    return element;
}

int8_t INTCMP(uint32_t first, uint32_t second) {
    return first < second ? -1 : (first > second ? 1 : 0);
}

void indxobj_destroy(indxobj_ctl_t *ctl, void (*release)(void *element)) {
    IndexedContainer *container = indexed_container_of(ctl);
    if (container != nullptr && release != nullptr) {
        for (void *element : container->elements) release(element);
    }
    platform::release_indexed_container(ctl);
}

}  // extern "C"
