/*
 * Indexed-object container of the platform: an ordered set of element
 * pointers kept in a caller-owned control block, ordered by a comparator the
 * caller supplies. Lookup, insertion and removal are logarithmic. The
 * container stores pointers, never copies: the pointer inserted is the one a
 * lookup finds and a removal hands back. Not thread-safe; one caller at a
 * time per control block.
 */
#ifndef PLATFORM_INDXOBJ_H
#define PLATFORM_INDXOBJ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Three-way comparison of two elements: negative, zero or positive. */
typedef int (*indxobj_cmp_fn)(void *first, void *second);

/* Control block. All zero means that no container was ever created in it. */
typedef struct indxobj_ctl_s {
    void *impl;
    uint32_t magic;
    uint32_t reserved;
} indxobj_ctl_t;

/* indxobj_create returns this when the container is ready. */
#define INDXOBJ_READY 2

/* Number of elements held; 0 for a control block never created. */
uint32_t indxobj_size(indxobj_ctl_t *ctl);

/* Creates an empty container in `ctl`. A container already there is dropped
 * first (its elements are not released; they belong to their owner). The
 * arguments kind, unique and flags must be 1. Returns INDXOBJ_READY, or
 * another value on failure (bad arguments, no memory). */
int indxobj_create(indxobj_ctl_t *ctl, uint32_t kind, uint32_t unique, indxobj_cmp_fn cmp,
                   uint32_t flags);

/* Inserts `element` under `key`. Returns the element inserted, or null when
 * there is no container, no memory, or an element comparing equal to the key
 * is held already (that element is not replaced). */
void *indxobj_add(indxobj_ctl_t *ctl, void *key, void *element);

/* The element comparing equal to `key`, or null. `flags` must be 0. */
void *indxobj_find(indxobj_ctl_t *ctl, void *key, uint32_t flags);

/* Takes the element comparing equal to `key` out and returns it, or null. */
void *indxobj_remove(indxobj_ctl_t *ctl, void *key);

/* Releases the container in `ctl`, handing each element it held to
 * `release` first (unless `release` is null), and leaves the block all zero,
 * as if no container had been created in it. For an owner whose control
 * block goes away, such as a library being unloaded. */
void indxobj_destroy(indxobj_ctl_t *ctl, void (*release)(void *element));

/* Three-way comparison of two 32-bit values, compared as unsigned numbers:
 * -1, 0 or 1. */
int8_t INTCMP(uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif

#endif
