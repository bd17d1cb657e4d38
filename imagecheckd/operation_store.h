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
//
// Memory: everything the operations hold counts against one budget of
// `max_findings_bytes`: each operation a fixed amount plus its image name
// (which covers its first finding, so a failure needs no more), each further
// finding a 20-byte StoredFinding, each distinct name an operation uses 4
// bytes, and each name once while it is in the name pool.
// A finding keeps no text: names are interned (name_pool.h) and the
// descriptions are built when a finding is read. An ADD that would pass the
// budget is refused (IMGCHKD_ERR_BUDGET); an outcome that would pass it is
// replaced by a Failed outcome with one finding saying so.
//
// Ageing: an operation whose check has ended is removed `max_finished_age_s`
// after its outcome was published, so that checks their managers forgot
// never fill max_operations. Times are wall-clock milliseconds (they must
// mean the same after a restart); the check workers do the removal.
//
// Summary: each operation keeps the wall-clock time its ADD was committed
// and the time its outcome was published, and the numbers of its strict and
// loose findings, counted once when the outcome is published or read back,
// so that a summary read costs one tree search like any other read.
//
// Durability: with a journal (operation_database.h) every change (ADD,
// outcome, DELETE, ageing) is written to it before it is made in memory, in
// the order the changes happen: writers hold `change_mutex` across the
// journal's write, and take `mutex` only to look and to apply. Readers take
// `mutex` alone, so a read never waits for the journal. An ADD or DELETE
// the journal cannot record is refused (IMGCHKD_ERR_INTERNAL); an outcome it
// cannot record is published all the same (after a restart its check runs
// again).
#ifndef IMAGECHECKD_OPERATION_STORE_H
#define IMAGECHECKD_OPERATION_STORE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_engine.h"
#include "check/finding_text.h"
#include "name_pool.h"

namespace imagecheckd {

struct StoreLimits {
    size_t max_operations = 4096;
    size_t max_findings = 10000;
    size_t max_findings_bytes = size_t{64} << 20;
    size_t max_finished_age_s = 86400;
};

// Budget charge of one operation beyond its image name: its map node and
// record, its queue entry, and room for its first finding (a failure's one
// finding) and a failure's text.
constexpr size_t kOperationBytes = 1024;

// A finding as the store holds it: keys, the ids of its two names in the
// store's name pool, its requirement and kind.
struct StoredFinding {
    uint32_t feature_index = 0;
    uint32_t cap_index = 0;
    uint32_t feature_name = 0;
    uint32_t cap_name = 0;
    uint8_t cap_req = 0;  // CapRequirement
    uint8_t kind = 0;     // FindingKind
};
static_assert(sizeof(StoredFinding) == 20, "a held finding is 20 bytes");

struct Operation {
    int32_t status = 0;
    std::string image_name;
    int32_t entry_status = 0;
    uint64_t generation = 0;
    std::vector<StoredFinding> findings;  // sorted by (feature_index, cap_index), keys unique
    std::vector<uint32_t> names;          // the distinct name ids of its findings, one reference each
    std::string failure;                  // Failed: the reason, the detail of its one finding
    size_t charged = 0;                   // bytes of the budget it holds, names of the pool aside
    int64_t started_ms = 0;               // wall clock when its ADD was committed; 0: not known (read back
                                          // from a database that did not keep it)
    int64_t finished_ms = 0;              // wall clock when its outcome was published; 0 while in progress
    uint32_t strict_count = 0;            // its findings with capReq strict, counted when published or loaded
    uint32_t loose_count = 0;             // and those with capReq loose
};

// A finding as the journal writes it and reads it back: name ids of a
// StoredFinding index JournalOutcome::names.
struct JournalOutcome {
    int32_t status = 0;
    int64_t finished_ms = 0;
    std::string_view failure;
    const std::vector<StoredFinding> *findings = nullptr;
    const std::vector<std::string_view> *names = nullptr;
};

// Where the store makes its changes durable. Each call is one transaction;
// false means nothing of it was recorded (the journal logs why). Called with
// the store's change_mutex held, never its mutex.
struct OperationJournal {
    virtual ~OperationJournal() = default;
    virtual bool record_add(uint32_t index, uint64_t generation, std::string_view image_name, int32_t entry_status,
                            int64_t started_ms) = 0;
    virtual bool record_outcome(uint32_t index, const JournalOutcome &outcome) = 0;
    virtual bool record_delete(const std::vector<uint32_t> &indexes) = 0;
};

// An operation as the journal hands it back at start.
struct LoadedFinding {
    uint32_t feature_index = 0;
    uint32_t cap_index = 0;
    std::string feature_name;
    std::string cap_name;
    uint8_t cap_req = 0;
    uint8_t kind = 0;
};

struct LoadedOperation {
    uint32_t index = 0;
    uint64_t generation = 0;
    int32_t status = 0;
    std::string image_name;
    int32_t entry_status = 0;
    int64_t finished_ms = 0;  // 0: in progress
    std::string failure;
    std::vector<LoadedFinding> findings;
    int64_t started_ms = 0;  // 0: not known
};

struct OperationStore {
    explicit OperationStore(StoreLimits l);

    std::mutex change_mutex;  // held by writers across the journal's write; taken before `mutex`
    OperationJournal *journal = nullptr;  // set before the store is shared; outlives it
    std::mutex mutex;
    std::condition_variable check_waiting;  // a check was queued, or the store stops
    const StoreLimits limits;
    std::map<uint32_t, Operation> operations;
    std::map<uint64_t, uint32_t> queued;  // generation -> index: checks not started, oldest first
    uint64_t next_generation = 1;
    bool stopping = false;
    std::set<std::pair<int64_t, uint32_t>> finished;  // (finished_ms, index) of every ended operation
    std::set<uint32_t> with_findings;                 // indexes of the operations that have findings
    NamePool names;
    size_t held_bytes = 0;  // of the budget: every operation's charge and every pooled name's cost
};

// An operation as a read copies it out.
struct OperationRow {
    uint32_t index = 0;
    int32_t status = 0;
    std::string image_name;
    int32_t entry_status = 0;
};

// The summary of an operation as a read copies it out.
struct SummaryRow {
    uint32_t index = 0;
    int32_t status = 0;
    int64_t started_ms = 0;   // 0: not known
    int64_t finished_ms = 0;  // 0: in progress
    uint32_t strict_count = 0;
    uint32_t loose_count = 0;
    std::string failure;  // Failed: its reason; empty otherwise
};

struct ResultKey {
    uint32_t index = 0;
    uint32_t feature_index = 0;
    uint32_t cap_index = 0;
    auto operator<=>(const ResultKey &) const = default;
};

// A finding as a read copies it out, its texts built.
struct ResultRow {
    ResultKey key;
    FindingText text;
};

// A check to run: the operation it belongs to and the image to check.
struct CheckJob {
    uint32_t index = 0;
    uint64_t generation = 0;
    std::string image_path;
};

// Deadlines: `deadline_ns` is the caller's deadline (CLOCK_MONOTONIC
// nanoseconds, as the request's frame carries it; 0: none). It is checked
// once more right before the change is committed, with change_mutex held
// (so after any wait for another writer's journal write): at or after it
// the change is refused with IMGCHKD_ERR_LATE and nothing changes. What is
// left: a change checked just before its deadline is committed (the
// journal's write takes its time) and answered, and that answer can still
// miss the caller, as any reply can be lost (a crash right after the
// commit, a broken connection).

// Stores a new operation with status InProgress and queues its check.
// Returns IMGCHKD_OK, IMGCHKD_ERR_BAD_INDEX (index 0), IMGCHKD_ERR_EXISTS
// (held, also when it was read back from the journal; nothing changes: so an
// accepted ADD always made the operation), IMGCHKD_ERR_FULL,
// IMGCHKD_ERR_BUDGET (its charge would pass max_findings_bytes),
// IMGCHKD_ERR_LATE or IMGCHKD_ERR_INTERNAL (the journal could not record it;
// nothing changes).
uint32_t store_add(OperationStore &store, uint32_t index, std::string_view image_name, int32_t entry_status,
                   uint64_t deadline_ns = 0);

// Removes the operation and its findings; a check still queued for it is
// dropped, one that is running is discarded when it ends. Returns IMGCHKD_OK,
// IMGCHKD_ERR_NOT_FOUND, IMGCHKD_ERR_LATE or IMGCHKD_ERR_INTERNAL (the
// journal failed).
uint32_t store_delete(OperationStore &store, uint32_t index, uint64_t deadline_ns = 0);

// CLOCK_MONOTONIC in nanoseconds, the clock of the deadlines.
uint64_t store_monotonic_ns();

// next false: the operation with exactly `index`. next true: the one with the
// smallest index greater than `index`. IMGCHKD_OK or IMGCHKD_ERR_NOT_FOUND.
uint32_t store_find_operation(OperationStore &store, uint32_t index, bool next, OperationRow *out);

// The summary of an operation, found as store_find_operation finds the
// operation: its times, its counts of strict and loose findings and a failed
// check's reason, copied in one step under the mutex. IMGCHKD_OK or
// IMGCHKD_ERR_NOT_FOUND.
uint32_t store_find_summary(OperationStore &store, uint32_t index, bool next, SummaryRow *out);

// next false: the finding with exactly `key`. next true: the one with the
// smallest key greater than `key` in (index, feature_index, cap_index)
// order. IMGCHKD_OK or IMGCHKD_ERR_NOT_FOUND.
uint32_t store_find_result(OperationStore &store, const ResultKey &key, bool next, ResultRow *out);

// Takes the oldest queued check. With `wait`, blocks until there is one or
// the store stops; returns false once the store stops (or, without `wait`,
// when nothing is queued).
bool store_take_check(OperationStore &store, bool wait, CheckJob *out);

struct PublishResult {
    bool published = false;    // false: the operation is gone or has another generation; nothing changed
    bool over_budget = false;  // the outcome would have passed the budget; a Failed one saying so was published
    size_t needed_bytes = 0;   // over_budget: what the outcome's findings would have cost
    size_t free_bytes = 0;     // over_budget: what was left of the budget
};

// Publishes a check's outcome in one step: its findings sorted, cut to
// max_findings and charged to the budget, or, when they do not fit in what
// is left of it, status Failed with one finding that says so.
PublishResult store_publish(OperationStore &store, const CheckJob &job, CheckOutcome outcome);

// What a check worker is woken for.
enum class WorkerWake { Check, Expiry, Stop };

// Blocks until a check is queued (then takes it into *out, as
// store_take_check), a finished operation is due to age out, or the store
// stops.
WorkerWake store_wait_for_work(OperationStore &store, CheckJob *out);

// Removes every operation that finished max_finished_age_s or more before
// `now_ms`; returns their indexes.
std::vector<uint32_t> store_expire(OperationStore &store, int64_t now_ms);

// Puts operations read back from the journal into a store that holds none
// yet, before it is shared: finished ones with their findings as they were,
// those in progress queued again in the order they were added. Nothing is
// written to the journal. Limits are not applied (they may have been lowered
// since); returns how many were queued again.
size_t store_load(OperationStore &store, std::vector<LoadedOperation> operations);

// The wall clock in milliseconds, as the store records start and finishing
// times.
int64_t store_now_ms();

// Wakes every waiting store_take_check; from now on they return false.
void store_stop(OperationStore &store);

size_t store_operation_count(OperationStore &store);

// Bytes of the findings budget held now.
size_t store_held_bytes(OperationStore &store);

}  // namespace imagecheckd

#endif
