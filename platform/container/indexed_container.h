// Layout behind an indexed-object control block (indxobj.h), and the
// results of indxobj_create other than INDXOBJ_READY.
//
// A created control block carries kIndexedContainerMagic in `magic` and a
// pointer to an IndexedContainer in `impl`; any other magic means that no
// container was created in it, and `impl` is then never looked at. The
// container orders element pointers with the caller's comparator and never
// copies, owns or releases an element. Only the container's own code and
// its tests include this header; every other caller uses indxobj.h.
#ifndef PLATFORM_CONTAINER_INDEXED_CONTAINER_H
#define PLATFORM_CONTAINER_INDEXED_CONTAINER_H

#include <cstdint>
#include <set>

#include "indxobj.h"

namespace platform {

constexpr uint32_t kIndexedContainerMagic = 0x49445831u;  // "IDX1"

// indxobj_create results besides INDXOBJ_READY.
constexpr int kIndxobjBadArguments = -1;  // null block or comparator, kind/unique/flags not 1
constexpr int kIndxobjNoMemory = -2;      // the container could not be allocated

// Strict ordering of element pointers by the caller's three-way comparator.
// Null pointers are kept out of the set by the container, so the comparator
// is only ever called with two elements (or an element and a non-null key).
struct ElementOrder {
    indxobj_cmp_fn cmp;
    bool operator()(void *first, void *second) const { return cmp(first, second) < 0; }
};

struct IndexedContainer {
    explicit IndexedContainer(indxobj_cmp_fn cmp) : elements(ElementOrder{cmp}) {}
    std::set<void *, ElementOrder> elements;
};

// The container created in `ctl`, or null when there is none.
IndexedContainer *indexed_container_of(const indxobj_ctl_t *ctl);

// Releases the container created in `ctl` (not its elements) and zeroes the
// block. indxobj.h has no such call, since the agent's callers keep their
// blocks for the life of the process; an owner whose block goes away (a test,
// an unload routine) uses this one.
void release_indexed_container(indxobj_ctl_t *ctl);

}  // namespace platform

#endif
