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
#include <cstdlib>
#include <cstring>

#include "image_check_console.h"
#include "image_check_mib.h"
#include "image_check_trace.h"
#include "indxobj.h"

namespace {

// Arguments of every creation of the container: ordered set, unique keys.
constexpr uint32_t kContainerKind = 1;
constexpr uint32_t kContainerUnique = 1;
constexpr uint32_t kContainerFlags = 1;
constexpr uint32_t kFindFlags = 0;

indxobj_ctl_t imgCheckOpTable;

ImageCheckOpEntry *find_row(ImageCheckOpEntry *key) {
    return static_cast<ImageCheckOpEntry *>(indxobj_find(&imgCheckOpTable, key, kFindFlags));
}

}  // namespace

extern "C" {

// `record` must not be null; only its index is read before the copy.
int32_t getImageCheckOpEntry(ImageCheckOpEntry *record) {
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
    return 0;
}

// `row` must come from createImageCheckOpEntry with its index set. On failure
// it is still the caller's to release.
int32_t addImageCheckOpEntry(ImageCheckOpEntry *row) {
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

void image_check_op_store_release(void) { indxobj_destroy(&imgCheckOpTable, release_row); }
