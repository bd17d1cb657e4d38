/*
 * Expired waits: the indexes whose pending row the store dropped because it
 * was not activated in time (createAndWait, then nothing within
 * module.pending_rows.max_age_s). An activation of such an index must not
 * make a fresh row of it: the manager's image name went with the dropped
 * row, and a fresh row would send an ADD with an empty name. The entry-status
 * handler refuses it instead (inconsistentValue).
 *
 * An index is remembered until a new row of it is inserted, or until more
 * than `bound` indexes are remembered, when the oldest is forgotten. The
 * memory is made by the first note and released by expired_waits_clear(),
 * which the library's unload routine calls (as for the row ageing, not a
 * static destructor). Only the pending row store calls these, from the
 * agent's thread.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_EXPIRED_WAITS_H
#define IMAGECHECKMIB_IMAGE_CHECK_EXPIRED_WAITS_H

#include <cstdint>

// Remembers `index`, forgetting the oldest one beyond `bound` (at least 1).
// May throw std::bad_alloc; nothing is remembered then.
void expired_waits_note(uint32_t index, uint32_t bound);

// Whether `index` is remembered.
bool expired_waits_holds(uint32_t index);

// Forgets `index`, remembered or not.
void expired_waits_forget(uint32_t index);

// Forgets every index and releases the memory.
void expired_waits_clear(void);

#endif
