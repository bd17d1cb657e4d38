// The service's one store of operations, their findings and the checks that
// wait to run.
//
// Every function takes the store's mutex itself, so the event loop and the
// check workers may call them from any thread. What a read copies out is
// consistent: a check's outcome (status and findings) is published in one
// step under the mutex, never row by row. Each ADD gives the operation a new
// generation number; a check carries the generation it was queued with, and
// its outcome is published only while the operation still has that
// generation, so a check of a deleted operation is discarded, also when an
// operation of the same index was added again since.
//
// Bounds: at most `max_operations` operations are held, each with at most
// `max_findings` findings (an outcome with more keeps the first ones in key
// order). Checks waiting to run belong to held operations only, so the wait
// list is bounded by max_operations too. Index 0 is never held.
#ifndef IMAGECHECKD_OPERATION_STORE_H
#define IMAGECHECKD_OPERATION_STORE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_engine.h"

namespace imagecheckd {

struct StoreLimits {
    size_t max_operations = 4096;
    size_t max_findings = 10000;
};

struct Operation {
    int32_t status = 0;
    std::string image_name;
    int32_t entry_status = 0;
    uint64_t generation = 0;
    std::vector<Finding> findings;  // sorted by (feature_index, cap_index), keys unique
};

struct OperationStore {
    explicit OperationStore(StoreLimits l) : limits(l) {}

    std::mutex mutex;
    std::condition_variable check_waiting;  // a check was queued, or the store stops
    const StoreLimits limits;
    std::map<uint32_t, Operation> operations;
    std::map<uint64_t, uint32_t> queued;  // generation -> index: checks not started, oldest first
    uint64_t next_generation = 1;
    bool stopping = false;
};

// An operation as a read copies it out.
struct OperationRow {
    uint32_t index = 0;
    int32_t status = 0;
    std::string image_name;
    int32_t entry_status = 0;
};

struct ResultKey {
    uint32_t index = 0;
    uint32_t feature_index = 0;
    uint32_t cap_index = 0;
    auto operator<=>(const ResultKey &) const = default;
};

struct ResultRow {
    ResultKey key;
    Finding finding;
};

// A check to run: the operation it belongs to and the image to check.
struct CheckJob {
    uint32_t index = 0;
    uint64_t generation = 0;
    std::string image_path;
};

// Stores a new operation with status InProgress and queues its check.
// Returns IMGCHKD_OK, IMGCHKD_ERR_BAD_INDEX (index 0), IMGCHKD_ERR_EXISTS
// (held; nothing changes) or IMGCHKD_ERR_FULL.
uint32_t store_add(OperationStore &store, uint32_t index, std::string_view image_name, int32_t entry_status);

// Removes the operation and its findings; a check still queued for it is
// dropped, one that is running is discarded when it ends. Returns IMGCHKD_OK
// or IMGCHKD_ERR_NOT_FOUND.
uint32_t store_delete(OperationStore &store, uint32_t index);

// next false: the operation with exactly `index`. next true: the one with the
// smallest index greater than `index`. IMGCHKD_OK or IMGCHKD_ERR_NOT_FOUND.
uint32_t store_find_operation(OperationStore &store, uint32_t index, bool next, OperationRow *out);

// next false: the finding with exactly `key`. next true: the one with the
// smallest key greater than `key` in (index, feature_index, cap_index)
// order. IMGCHKD_OK or IMGCHKD_ERR_NOT_FOUND.
uint32_t store_find_result(OperationStore &store, const ResultKey &key, bool next, ResultRow *out);

// Takes the oldest queued check. With `wait`, blocks until there is one or
// the store stops; returns false once the store stops (or, without `wait`,
// when nothing is queued).
bool store_take_check(OperationStore &store, bool wait, CheckJob *out);

// Publishes a check's outcome in one step. Returns false, changing nothing,
// when the operation is gone or has another generation.
bool store_publish(OperationStore &store, const CheckJob &job, CheckOutcome outcome);

// Wakes every waiting store_take_check; from now on they return false.
void store_stop(OperationStore &store);

size_t store_operation_count(OperationStore &store);

}  // namespace imagecheckd

#endif
