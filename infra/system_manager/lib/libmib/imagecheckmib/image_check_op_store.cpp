// Pending row store: the operation rows that managers are creating, keyed by
// their index and held in the platform's indexed container as pointers to
// heap rows. Only the two write handlers use it; reads of the operation table
// always ask the check service instead.
//
// The control block is zero at load and is never set up here by itself: an
// insertion that finds the store empty creates the container, so the
// container is made again after the last row has been removed. Rows belong to
// the store from a successful insertion until their removal, which releases
// them. Copy-out and copy-in move whole 272-octet records and never hand the
// stored row out. All calls come from the agent's one request thread, so the
// store takes no lock.
//
// The store is bounded in two ways, both platform settings read at its first
// use after load: it holds at most `module.pending_rows.max` rows, and a row
// that waits (not active: see image_check_row_ageing.h) longer than
// `module.pending_rows.max_age_s` is dropped the next time a lookup or an
// insertion touches the store. An insertion into a full store first drops
// the settled row (activated or destroyed) used least recently: such a row
// is kept only for a later destroy, activation or name write, and must never
// keep a new create out. Only a store full of rows being created refuses an
// insertion (IMGCHK_ERR_FULL), and those age. There is no timer: an idle
// store keeps its rows until it is touched.
//
// A row dropped for its age before it was activated leaves its index in the
// expired waits (image_check_expired_waits.h), so that its activation is
// refused rather than made on a fresh, nameless row.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "image_check_console.h"
#include "image_check_expired_waits.h"
#include "image_check_mib.h"
#include "image_check_platform_options.h"
#include "image_check_row_ageing.h"
#include "image_check_trace.h"
#include "indxobj.h"
#include "vorlan_setting.h"

namespace {

// Arguments of every creation of the container: ordered set, unique keys.
constexpr uint32_t kContainerKind = 1;
constexpr uint32_t kContainerUnique = 1;
constexpr uint32_t kContainerFlags = 1;
constexpr uint32_t kFindFlags = 0;

indxobj_ctl_t imgCheckOpTable;

// Bounds of the store, from the platform settings (image_check_setting_keys.cpp).
struct StoreBounds {
    bool read = false;
    uint32_t max_rows = 0;
    uint64_t max_age_ms = 0;
};
StoreBounds bounds;

const StoreBounds &store_bounds() {
    if (!bounds.read) {
        bounds.max_rows = static_cast<uint32_t>(image_check_setting_int("module.pending_rows.max"));
        bounds.max_age_ms = static_cast<uint64_t>(image_check_setting_int("module.pending_rows.max_age_s")) * 1000u;
        bounds.read = true;
    }
    return bounds;
}

uint64_t monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
uint64_t (*store_clock)(void) = monotonic_ms;

ImageCheckOpEntry *find_row(ImageCheckOpEntry *key) {
    return static_cast<ImageCheckOpEntry *>(indxobj_find(&imgCheckOpTable, key, kFindFlags));
}

void remember_expired_wait(uint32_t index) {
    try {
        expired_waits_note(index, store_bounds().max_rows);
    } catch (const std::bad_alloc &) {
        // Not remembered: an activation of the index makes a fresh row, as
        // on an index the agent never kept.
    }
}

// Drops every row that has waited longer than the bound, oldest first, and
// says so in one line. `keep` is a pointer the caller still holds: should the
// oldest expired row be that very row, dropping stops there (the next touch
// drops it), so no caller is left with a released row.
void drop_aged_rows(const ImageCheckOpEntry *keep) {
    const uint64_t max_age_ms = store_bounds().max_age_ms;
    const uint64_t now = store_clock();
    uint32_t dropped = 0;
    uint32_t index = 0;
    while (row_ageing_oldest_expired(now, max_age_ms, &index)) {
        ImageCheckOpEntry key{};
        key.index = index;
        if (find_row(&key) == keep && keep != nullptr) break;
        auto *row = static_cast<ImageCheckOpEntry *>(indxobj_remove(&imgCheckOpTable, &key));
        row_ageing_forget(index);
        if (row == nullptr) continue;  // not held: nothing but the note to drop
        if (row->entryStatus != IMGCHK_ROW_DESTROY) remember_expired_wait(index);
        imageCheckOpEntry_free(row);
        ++dropped;
    }
    if (dropped != 0)
        imageCheckTrace(IMGCHK_DBG_TRACE, "imgCheckOpTable: dropped %u pending rows not activated within %u s\n",
                        dropped, static_cast<unsigned>(max_age_ms / 1000u));
}

// Makes room for one more row in a full store by dropping the settled row
// used least recently, with one line. False when every row held is being
// created (none is settled).
bool drop_settled_row(void) {
    uint32_t index = 0;
    if (!row_ageing_oldest_settled(&index)) return false;
    ImageCheckOpEntry key{};
    key.index = index;
    auto *row = static_cast<ImageCheckOpEntry *>(indxobj_remove(&imgCheckOpTable, &key));
    row_ageing_forget(index);
    if (row != nullptr) imageCheckOpEntry_free(row);
    imageCheckTrace(IMGCHK_DBG_TRACE,
                    "imgCheckOpTable: dropped the settled pending row of index=%d, used least recently, to make "
                    "room for a new row\n",
                    static_cast<int32_t>(index));
    return true;
}

}  // namespace

extern "C" {

// `record` must not be null; only its index is read before the copy.
int32_t getImageCheckOpEntry(ImageCheckOpEntry *record) {
    drop_aged_rows(record);
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering getImageCheckOpEntry..\n");
    imageCheckTrace(IMGCHK_DBG_TRACE, "calling indxobj_find with index=%d \n", static_cast<int32_t>(record->index));
    const ImageCheckOpEntry *row = find_row(record);
    if (row == nullptr) {
        image_check_out_line("getImageCheckOpEntry: tmp_entry is NULL");
        imageCheckTrace(IMGCHK_DBG_ERROR, "getImageCheckOpEntry: tmp_entry is NULL\n");
        return IMGCHK_ERR_NOT_FOUND;
    }
    if (row != record) std::memcpy(record, row, sizeof(*record));
    return 0;
}

// `record` must not be null. It may be the stored row itself: copying a
// record onto itself with memcpy is undefined, so that copy is skipped.
int32_t setImageCheckOpEntry(ImageCheckOpEntry *record) {
    if (indxobj_size(&imgCheckOpTable) == 0) return IMGCHK_ERR_NOT_FOUND;
    ImageCheckOpEntry *row = find_row(record);
    if (row == nullptr) return IMGCHK_ERR_NOT_FOUND;
    if (row != record) std::memcpy(row, record, sizeof(*row));
    try {
        row_ageing_note(row->index, row->entryStatus, store_clock());
    } catch (const std::bad_alloc &) {
        // Only a row never noted allocates here, and every inserted row is
        // noted by its insertion.
    }
    return 0;
}

// `row` must come from createImageCheckOpEntry with its index set. On failure
// it is still the caller's to release. A store that holds its limit of rows
// after the aged ones are dropped makes room by dropping settled rows; one
// that holds only rows being created refuses it with IMGCHK_ERR_FULL and no
// line (the caller reports it).
int32_t addImageCheckOpEntry(ImageCheckOpEntry *row) {
    drop_aged_rows(nullptr);
    while (indxobj_size(&imgCheckOpTable) >= store_bounds().max_rows) {
        if (!drop_settled_row()) return IMGCHK_ERR_FULL;
    }
    if (indxobj_size(&imgCheckOpTable) == 0) {
        imageCheckTrace(IMGCHK_DBG_TRACE, "addImageCheckOpEntry: First time: call indxobj_create\n");
        const int created = indxobj_create(&imgCheckOpTable, kContainerKind, kContainerUnique,
                                           srcImgCheckEntry_comp_func, kContainerFlags);
        if (created != INDXOBJ_READY) {
            imageCheckTrace(IMGCHK_DBG_ERROR, "indxobj_create FAILED for addImageCheckOpEntry : ret_code = %d\n",
                            created);
            return IMGCHK_ERR_FAILED;
        }
        if (indxobj_add(&imgCheckOpTable, row, row) == nullptr) {
            imageCheckTrace(IMGCHK_DBG_ERROR, "indxobj_add FAILED for addImageCheckOpEntry\n");
            return IMGCHK_ERR_FAILED;
        }
    } else if (indxobj_add(&imgCheckOpTable, row, row) != row) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "indxobj_add FAILED for addImageCheckOpEntry\n");
        return IMGCHK_ERR_FAILED;
    }
    try {
        row_ageing_note(row->index, row->entryStatus, store_clock());
    } catch (const std::bad_alloc &) {
        // A row that could not be noted would never age: it is not kept.
        indxobj_remove(&imgCheckOpTable, row);
        imageCheckTrace(IMGCHK_DBG_ERROR, "indxobj_add FAILED for addImageCheckOpEntry\n");
        return IMGCHK_ERR_FAILED;
    }
    expired_waits_forget(row->index);
    imageCheckTrace(IMGCHK_DBG_TRACE, "In imgCheckOpTable ADDED entry, index=%d\n", static_cast<int32_t>(row->index));
    return 0;
}

// A row zero throughout, or null when the heap is exhausted.
ImageCheckOpEntry *createImageCheckOpEntry(void) {
    auto *row = static_cast<ImageCheckOpEntry *>(std::malloc(sizeof(ImageCheckOpEntry)));
    if (row == nullptr) return nullptr;
    std::memset(row, 0, sizeof(*row));
    return row;
}

void imageCheckOpEntry_free(ImageCheckOpEntry *row) { std::free(row); }

// `key` must not be null; it is neither changed nor released (unless it is
// the stored row itself, which is released like any removed row).
int32_t deleteImageCheckOpEntry(ImageCheckOpEntry *key) {
    if (indxobj_size(&imgCheckOpTable) == 0) return IMGCHK_ERR_FAILED;
    auto *row = static_cast<ImageCheckOpEntry *>(indxobj_remove(&imgCheckOpTable, key));
    if (row == nullptr) return IMGCHK_ERR_FAILED;
    row_ageing_forget(row->index);
    imageCheckOpEntry_free(row);
    return 0;
}

// The second row's index is the first operand: the container sees the
// reverse of the natural order, which the store never relies on.
int srcImgCheckEntry_comp_func(void *first, void *second) {
    if (first == nullptr || second == nullptr) return -1;
    const auto *a = static_cast<const ImageCheckOpEntry *>(first);
    const auto *b = static_cast<const ImageCheckOpEntry *>(second);
    return static_cast<int>(INTCMP(b->index, a->index));
}

}  // extern "C"

namespace {
void release_row(void *row) { imageCheckOpEntry_free(static_cast<ImageCheckOpEntry *>(row)); }
}  // namespace

void image_check_op_store_release(void) {
    image_check_container_release(&imgCheckOpTable, release_row);
    row_ageing_clear();
    expired_waits_clear();
    bounds = StoreBounds{};
}

bool image_check_op_store_wait_expired(uint32_t index) { return expired_waits_holds(index); }

uint32_t image_check_op_store_max_rows(void) { return store_bounds().max_rows; }

void image_check_op_store_use_clock(uint64_t (*now_ms)(void)) { store_clock = now_ms != nullptr ? now_ms : monotonic_ms; }
