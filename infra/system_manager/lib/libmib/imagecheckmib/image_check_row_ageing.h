/*
 * Ageing of pending rows: for each row of the pending row store, whether it
 * is waiting (not active) and since when, so that rows a manager abandoned
 * can be found and dropped without a timer; and which rows are settled
 * (activated or destroyed), least recently used first, so that the store can
 * make room for a new create by dropping one of them.
 *
 * A row waits while its RowStatus is anything but active(1) or
 * createAndGo(4): created and not yet activated (createAndWait, or between
 * insertion and the status write), or kept after a destroy. Its waiting time
 * starts when it was noted first and again whenever its status changes to a
 * waiting value; an image-name write, which leaves the status alone, does not
 * restart it. An active row never ages.
 *
 * A row is settled while its RowStatus is active(1), createAndGo(4) or
 * destroy(6): the service has been told about it, and the row is kept only
 * so that a later destroy, activation or image-name write finds it. Every
 * note of a settled row makes it the most recently used one.
 *
 * Waiting rows are kept in the order their waiting began, settled rows in the
 * order of their last note, so the oldest of each is found at once. Times are
 * milliseconds of one monotonic clock, given by the caller. Only the pending
 * row store calls these, from the agent's thread.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_ROW_AGEING_H
#define IMAGECHECKMIB_IMAGE_CHECK_ROW_AGEING_H

#include <cstdint>

// Notes the stored row `index` with its current RowStatus. The first note
// of an index allocates its record and may throw std::bad_alloc (nothing is
// noted then); later notes never allocate.
void row_ageing_note(uint32_t index, int32_t entry_status, uint64_t now_ms);

// Forgets `index`, noted or not.
void row_ageing_forget(uint32_t index);

// The index of the row that has waited longest, when it has waited at least
// `max_age_ms` at `now_ms`.
bool row_ageing_oldest_expired(uint64_t now_ms, uint64_t max_age_ms, uint32_t *index);

// The index of the settled row noted least recently, when there is one.
bool row_ageing_oldest_settled(uint32_t *index);

// Forgets every index.
void row_ageing_clear(void);

// How many noted rows are waiting now.
uint32_t row_ageing_waiting_count(void);

// How many noted rows are settled now.
uint32_t row_ageing_settled_count(void);

#endif
