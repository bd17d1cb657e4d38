/*
 * Ageing of pending rows: for each row of the pending row store, whether it
 * is waiting (not active) and since when, so that rows a manager abandoned
 * can be found and dropped without a timer.
 *
 * A row waits while its RowStatus is anything but active(1) or
 * createAndGo(4): created and not yet activated (createAndWait, or between
 * insertion and the status write), or kept after a destroy. Its waiting time
 * starts when it was noted first and again whenever its status changes to a
 * waiting value; an image-name write, which leaves the status alone, does not
 * restart it. An active row never ages: its pending row is what a later
 * destroy needs.
 *
 * Waiting rows are kept in the order their waiting began, so the oldest is
 * found at once. Times are milliseconds of one monotonic clock, given by the
 * caller. Only the pending row store calls these, from the agent's thread.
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

// Forgets every index.
void row_ageing_clear(void);

// How many noted rows are waiting now.
uint32_t row_ageing_waiting_count(void);

#endif
