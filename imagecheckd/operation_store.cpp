// Operations live in an ordered map by index, so both read-next walks are a
// tree search: for the results, a binary search in the findings of the
// key's operation, then the next operation that has findings at all, from
// an ordered set of those; so no read steps over operations one by one.
//
// Publishing does the costly part before it takes the lock: sorting, the
// cut to max_findings, and gathering the outcome's distinct names into
// local ids. Under the lock only the few distinct names are interned and
// the local ids rewritten to pool ids.
#include "operation_store.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "imagecheckd_result.h"

namespace imagecheckd {
namespace {

// Both names are acquired by the constructor and used again in budget_failure. Should the two
// places differ, a failure's names would no longer be held already and would cost budget just when
// none is left.
constexpr std::string_view kFailureFeature = "imagecheckd";
constexpr std::string_view kFailureCapability = "image";

ResultKey key_of(uint32_t index, const StoredFinding &f) { return {index, f.feature_index, f.cap_index}; }

// Feature first, then capability: (1,9) sorts before (2,1). stored_less uses the same order, so
// findings sorted here stay sorted once they are turned into StoredFinding.
bool finding_less(const Finding &a, const Finding &b) {
    return std::pair(a.feature_index, a.cap_index) < std::pair(b.feature_index, b.cap_index);
}

bool finding_same_key(const Finding &a, const Finding &b) {
    return a.feature_index == b.feature_index && a.cap_index == b.cap_index;
}

bool stored_less(const StoredFinding &a, const StoredFinding &b) {
    return std::pair(a.feature_index, a.cap_index) < std::pair(b.feature_index, b.cap_index);
}

// The engine promises sorted, unique keys; the store relies on it for its
// searches, so it makes sure rather than trusts.
void normalise_findings(std::vector<Finding> *findings, size_t max_findings) {
    // The sort is stable, so of several findings with one key the first reported is the one that
    // std::unique keeps. It has to come first, because std::unique removes only neighbours.
    if (!std::is_sorted(findings->begin(), findings->end(), finding_less)) {
        std::stable_sort(findings->begin(), findings->end(), finding_less);
    }
    findings->erase(std::unique(findings->begin(), findings->end(), finding_same_key), findings->end());
    // The cut comes after duplicates are gone, so they use up none of the limit, and it keeps the
    // lowest keys. With a limit of 1, the keys (2,1), (1,3), (1,3) become (1,3), (2,1) and then
    // just (1,3).
    if (findings->size() > max_findings) findings->resize(max_findings);
}

// An outcome made ready to publish: findings with local name ids, which
// index `names`.
struct PreparedOutcome {
    CheckStatus status = CheckStatus::Failed;
    std::vector<StoredFinding> findings;
    std::vector<std::string_view> names;
    std::string failure;
};

// Turns the engine's outcome into findings that refer to names by position. Findings (A,x) and
// (A,y) give names A, x, y and the id pairs (0,1) and (0,2). The ids mean nothing outside this
// outcome until apply rewrites them. It touches no store, so it needs no lock.
PreparedOutcome prepare(CheckOutcome outcome, size_t max_findings) {
    normalise_findings(&outcome.findings, max_findings);
    PreparedOutcome out;
    out.status = outcome.status;
    out.failure = std::move(outcome.failure);
    out.findings.reserve(outcome.findings.size());
    std::unordered_map<std::string_view, uint32_t> local;
    const auto local_id = [&](std::string_view name) {
        // The id offered is the next free position in out.names. For a name seen before, emplace
        // changes nothing and returns the earlier entry, so the offered id is dropped.
        const auto [it, added] = local.emplace(name, static_cast<uint32_t>(out.names.size()));
        if (added) out.names.push_back(name);
        return it->second;
    };
    for (const Finding &f : outcome.findings) {
        out.findings.push_back(StoredFinding{f.feature_index, f.cap_index, local_id(f.feature_name),
                                             local_id(f.cap_name), static_cast<uint8_t>(f.cap_req),
                                             static_cast<uint8_t>(f.kind)});
    }
    return out;
}

PreparedOutcome budget_failure(size_t findings, size_t needed, size_t free, size_t budget) {
    char why[256];
    // snprintf cuts the text at the buffer's size. The number of findings reported is the one
    // after duplicates and the cut to max_findings.
    std::snprintf(why, sizeof why,
                  "findings budget reached: the check found %zu finding(s) needing %zu bytes, but only %zu of "
                  "max_findings_bytes (%zu) are free",
                  findings, needed, free, budget);
    PreparedOutcome out;
    out.status = CheckStatus::Failed;
    out.names = {kFailureFeature, kFailureCapability};
    // Feature and capability index are both 1; the 0 and 1 after them are local ids, the positions
    // of the two failure names in out.names.
    out.findings.push_back(StoredFinding{1, 1, 0, 1, static_cast<uint8_t>(CapRequirement::None),
                                         static_cast<uint8_t>(FindingKind::CheckFailed)});
    out.failure = why;
    return out;
}

// Budget bytes of an operation's findings and name ids. Its fixed charge
// covers the first finding and two names, so a failure's one finding costs
// nothing more.
size_t findings_bytes(size_t findings, size_t names) {
    constexpr size_t kCovered = sizeof(StoredFinding) + 2 * sizeof(uint32_t);
    const size_t bytes = findings * sizeof(StoredFinding) + names * sizeof(uint32_t);
    // Tested before subtracting, since size_t would wrap below zero for an operation without
    // findings. With S for sizeof(StoredFinding), one finding and two names give 0, while three
    // findings and four names give 3S+16 less S+8, so 2S+8.
    return bytes > kCovered ? bytes - kCovered : 0;
}

// Budget bytes the prepared findings would add to `store`. Under the lock.
size_t cost_of(const OperationStore &store, const PreparedOutcome &p) {
    size_t cost = findings_bytes(p.findings.size(), p.names.size());
    for (std::string_view name : p.names) {
        // p.names holds each name once, so a new name is charged once however many findings use
        // it. A name that is already in the pool, for whichever operation, adds nothing here; its
        // id in this operation's list is counted in findings_bytes.
        if (!name_held(store.names, name)) cost += name_cost(name);
    }
    return cost;
}

// Drops the operation's findings and their name references. Under the lock.
void release_findings(OperationStore &store, uint32_t index, Operation *op) {
    // The bytes are worked out from the sizes of op->findings and op->names, so the clearing comes
    // last. Only a name's last release should lower held_bytes, which is why the amount is taken
    // from name_release and not from name_cost. On an operation with no findings yet this changes
    // nothing in the totals.
    if (!op->findings.empty()) store.with_findings.erase(index);
    for (uint32_t id : op->names) store.held_bytes -= name_release(&store.names, id);
    store.held_bytes -= findings_bytes(op->findings.size(), op->names.size());
    op->findings = {};
    op->names = {};
    op->failure = {};
}

// Puts a prepared outcome in place. Under the lock.
void apply(OperationStore &store, uint32_t index, Operation *op, PreparedOutcome p) {
    // The old findings go first, so that a name only they used is given back before name_held is
    // asked below, and is then charged again if the new ones use it. The finishing time and the
    // finished set are left to the caller.
    release_findings(store, index, op);
    if (!p.findings.empty()) store.with_findings.insert(index);
    std::vector<uint32_t> ids(p.names.size());
    for (size_t i = 0; i < p.names.size(); ++i) {
        // Asked before name_acquire, after which the answer would be yes for every name. The
        // operation takes one reference for each distinct name, matching the one release for each
        // id in release_findings.
        const bool held = name_held(store.names, p.names[i]);
        ids[i] = name_acquire(&store.names, p.names[i]);
        if (!held) store.held_bytes += name_cost(p.names[i]);
    }
    for (StoredFinding &f : p.findings) {
        // From local id to pool id: with ids {7, 3}, a finding whose feature_name is 1 now holds
        // 3. This must happen once only, as a pool id used as a position in ids could lie beyond
        // its end.
        f.feature_name = ids[f.feature_name];
        f.cap_name = ids[f.cap_name];
    }
    store.held_bytes += findings_bytes(p.findings.size(), ids.size());
    op->status = static_cast<int32_t>(p.status);
    op->strict_count = 0;
    op->loose_count = 0;
    // A failed check lists no capability; its one finding counts as neither.
    if (p.status != CheckStatus::Failed) {
        for (const StoredFinding &f : p.findings) {
            if (f.cap_req == static_cast<uint8_t>(CapRequirement::Strict)) ++op->strict_count;
            if (f.cap_req == static_cast<uint8_t>(CapRequirement::Loose)) ++op->loose_count;
        }
    }
    op->findings = std::move(p.findings);
    op->names = std::move(ids);
    op->failure = std::move(p.failure);
}

// The fixed part of an operation's budget. It is kept in Operation::charged, so that erasing gives
// back exactly what was taken.
size_t operation_charge(std::string_view image_name) { return kOperationBytes + image_name.size(); }

void erase_operation(OperationStore &store, std::map<uint32_t, Operation>::iterator it) {
    // Everything that refers to the operation goes before the map entry itself, since `it` is read
    // until then. The finished set is searched by time and index together, so finished_ms must
    // still be the value it was entered with.
    if (it->second.finished_ms != 0) store.finished.erase({it->second.finished_ms, it->first});
    release_findings(store, it->first, &it->second);
    store.held_bytes -= it->second.charged;
    // Does nothing when a worker has already taken the check. That worker's later publish finds
    // the index gone, or held by another generation, and is turned away.
    store.queued.erase(it->second.generation);
    store.operations.erase(it);
}

OperationRow row_of(uint32_t index, const Operation &op) {
    return OperationRow{index, op.status, op.image_name, op.entry_status};
}

SummaryRow summary_of(uint32_t index, const Operation &op) {
    const bool failed = op.status == static_cast<int32_t>(CheckStatus::Failed);
    SummaryRow row{index, op.status, op.started_ms, op.finished_ms, op.strict_count, op.loose_count, {}};
    if (failed) row.failure = op.failure;
    return row;
}

// What a results read copies out under the lock; its texts are built after.
struct FoundFinding {
    ResultKey key;
    StoredFinding finding;
    std::string feature;
    std::string cap;
    std::string failure;
};

FoundFinding found(const OperationStore &store, uint32_t index, const Operation &op, const StoredFinding &f) {
    // The names are copied into strings here because another thread may delete the operation, and
    // release its names, as soon as the lock is dropped.
    FoundFinding out{key_of(index, f), f, std::string(name_text(store.names, f.feature_name)),
                     std::string(name_text(store.names, f.cap_name)), {}};
    if (f.kind == static_cast<uint8_t>(FindingKind::CheckFailed)) out.failure = op.failure;
    return out;
}

// Runs on the copy alone and needs no lock, so composing the text holds up no other thread.
ResultRow row_of(const FoundFinding &f) {
    return ResultRow{f.key, finding_text(static_cast<FindingKind>(f.finding.kind),
                                         static_cast<CapRequirement>(f.finding.cap_req), f.feature, f.cap, f.failure)};
}

// The finding with exactly `key`, or the first after it. Under the lock.
bool find_result(const OperationStore &store, const ResultKey &key, bool next, FoundFinding *out) {
    // Only the two indexes are set, as stored_less looks at nothing else.
    StoredFinding probe;
    probe.feature_index = key.feature_index;
    probe.cap_index = key.cap_index;
    if (!next) {
        auto op = store.operations.find(key.index);
        if (op == store.operations.end()) return false;
        const auto &findings = op->second.findings;
        auto f = std::lower_bound(findings.begin(), findings.end(), probe, stored_less);
        // lower_bound gives the first finding not less than the key, which may be a greater one.
        // If the key is less than it, there is no exact match.
        if (f == findings.end() || stored_less(probe, *f)) return false;
        *out = found(store, op->first, op->second, *f);
        return true;
    }
    // The key itself need not exist. If operation 5 has findings (1,1) and (3,1), the key {5,2,1}
    // leads to (3,1), and {5,3,1} leads on to the next operation with findings. Index 0 is refused
    // by store_add and skipped by store_load, so a key of zeros starts the walk at the first
    // finding.
    auto op = store.operations.find(key.index);
    if (op != store.operations.end()) {
        const auto &findings = op->second.findings;
        auto f = std::upper_bound(findings.begin(), findings.end(), probe, stored_less);
        if (f != findings.end()) {
            *out = found(store, op->first, op->second, *f);
            return true;
        }
    }
    // Every finding of a later operation is greater than the key. The
    // operations without findings (in progress, compatible) are not in
    // with_findings, so none of them costs a step.
    const auto next_index = store.with_findings.upper_bound(key.index);
    if (next_index == store.with_findings.end()) return false;
    // at() and front() rely on with_findings listing just the operations that exist and have
    // findings; apply and release_findings keep it so.
    const Operation &next_op = store.operations.at(*next_index);
    *out = found(store, *next_index, next_op, next_op.findings.front());
    return true;
}

}  // namespace

// The bytes of these two names are not added to held_bytes. As the references taken here are not
// given back by any operation, cost_of sees both names as held and charges nothing for them.
OperationStore::OperationStore(StoreLimits l) : limits(l) {
    // The names of a failure's finding stay interned for good, so that a
    // failure never needs budget for them.
    name_acquire(&names, kFailureFeature);
    name_acquire(&names, kFailureCapability);
}

// For deadlines only. This clock is not moved when the wall time is set, but its values mean
// nothing after a reboot, so the times kept with an operation come from store_now_ms.
uint64_t store_monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace {
// A deadline of 0 means none. Callers ask after they have got change_mutex, so time spent waiting
// behind another change counts against the deadline.
bool past(uint64_t deadline_ns) { return deadline_ns != 0 && store_monotonic_ns() >= deadline_ns; }
}  // namespace

uint32_t store_add(OperationStore &store, uint32_t index, std::string_view image_name, int32_t entry_status,
                   uint64_t deadline_ns) {
    if (index == 0) return IMGCHKD_ERR_BAD_INDEX;
    // Changes take change_mutex first and store.mutex second, and keep the first to the end. That
    // lets store.mutex go during the journal write, so reads go on while the disk works, and still
    // no other change gets in between the checks and the update.
    std::lock_guard change(store.change_mutex);
    const size_t charge = operation_charge(image_name);
    uint64_t generation;
    {
        std::lock_guard lock(store.mutex);
        if (store.operations.count(index) != 0) return IMGCHKD_ERR_EXISTS;
        if (store.operations.size() >= store.limits.max_operations) return IMGCHKD_ERR_FULL;
        if (store.held_bytes + charge > store.limits.max_findings_bytes) return IMGCHKD_ERR_BUDGET;
        // Only read here; next_generation moves on after the journal has accepted the operation,
        // so a late or failed add uses up no generation.
        generation = store.next_generation;
    }
    // Only holders of change_mutex change what was checked above.
    if (past(deadline_ns)) return IMGCHKD_ERR_LATE;
    // 0 stands for a start time not known.
    const int64_t started_ms = std::max<int64_t>(1, store_now_ms());
    // Written before memory changes: if the journal refuses, the caller gets an error and readers
    // never see the operation.
    if (store.journal != nullptr &&
        !store.journal->record_add(index, generation, image_name, entry_status, started_ms)) {
        return IMGCHKD_ERR_INTERNAL;
    }
    // Built before the lock is taken, so that copying the image name does not hold up readers.
    Operation op;
    op.started_ms = started_ms;
    op.status = static_cast<int32_t>(CheckStatus::InProgress);
    op.image_name = std::string(image_name);
    op.entry_status = entry_status;
    op.generation = generation;
    op.charged = charge;
    std::lock_guard lock(store.mutex);
    store.next_generation = generation + 1;
    store.held_bytes += charge;
    store.queued.emplace(op.generation, index);
    store.operations.emplace(index, std::move(op));
    store.check_waiting.notify_one();
    return IMGCHKD_OK;
}

uint32_t store_delete(OperationStore &store, uint32_t index, uint64_t deadline_ns) {
    std::lock_guard change(store.change_mutex);
    {
        std::lock_guard lock(store.mutex);
        if (store.operations.count(index) == 0) return IMGCHKD_ERR_NOT_FOUND;
    }
    if (past(deadline_ns)) return IMGCHKD_ERR_LATE;
    // As with adding, the journal comes first, and a failure leaves the operation in place. The
    // lookup further down needs no second test, as change_mutex has been held since the operation
    // was found.
    if (store.journal != nullptr && !store.journal->record_delete({index})) return IMGCHKD_ERR_INTERNAL;
    std::lock_guard lock(store.mutex);
    erase_operation(store, store.operations.find(index));
    return IMGCHKD_OK;
}

uint32_t store_find_operation(OperationStore &store, uint32_t index, bool next, OperationRow *out) {
    std::lock_guard lock(store.mutex);
    // `next` gives the first index greater than the one passed, whether or not that one exists.
    // Passing 0 starts at the first operation.
    auto it = next ? store.operations.upper_bound(index) : store.operations.find(index);
    if (it == store.operations.end()) return IMGCHKD_ERR_NOT_FOUND;
    *out = row_of(it->first, it->second);
    return IMGCHKD_OK;
}

uint32_t store_find_summary(OperationStore &store, uint32_t index, bool next, SummaryRow *out) {
    std::lock_guard lock(store.mutex);
    auto it = next ? store.operations.upper_bound(index) : store.operations.find(index);
    if (it == store.operations.end()) return IMGCHKD_ERR_NOT_FOUND;
    *out = summary_of(it->first, it->second);
    return IMGCHKD_OK;
}

uint32_t store_find_result(OperationStore &store, const ResultKey &key, bool next, ResultRow *out) {
    FoundFinding f;
    {
        std::lock_guard lock(store.mutex);
        if (!find_result(store, key, next, &f)) return IMGCHKD_ERR_NOT_FOUND;
    }
    *out = row_of(f);
    return IMGCHKD_OK;
}

bool store_take_check(OperationStore &store, bool wait, CheckJob *out) {
    std::unique_lock lock(store.mutex);
    if (wait) store.check_waiting.wait(lock, [&] { return store.stopping || !store.queued.empty(); });
    // Stopping wins over queued checks, which stay in the queue. Without `wait`, an empty queue
    // returns false at once.
    if (store.stopping || store.queued.empty()) return false;
    auto first = store.queued.begin();
    const Operation &op = store.operations.at(first->second);
    *out = CheckJob{first->second, first->first, op.image_name};
    // The queue is ordered by generation, so the oldest check goes first. Taking it here, under
    // the lock, keeps two workers from getting the same one; the operation stays in the store, in
    // progress, until its outcome is published.
    store.queued.erase(first);
    return true;
}

PublishResult store_publish(OperationStore &store, const CheckJob &job, CheckOutcome outcome) {
    PreparedOutcome prepared = prepare(std::move(outcome), store.limits.max_findings);
    PublishResult result;
    std::lock_guard change(store.change_mutex);
    {
        std::lock_guard lock(store.mutex);
        auto it = store.operations.find(job.index);
        // The operation was deleted while its check ran, or deleted and its index added again. The
        // index alone could not tell the second case, and the outcome would land on another
        // image's operation.
        if (it == store.operations.end() || it->second.generation != job.generation) return result;
        const Operation &op = it->second;
        // What the operation's current findings hold comes back when they go.
        const size_t current = findings_bytes(op.findings.size(), op.names.size());
        const size_t cost = cost_of(store, prepared);
        // With a limit of 1000, 900 held and 50 of that in the current findings, 850 remain. A
        // cost of 200 makes 1050, so the outcome is replaced by a failure and 150 is reported
        // free. Names used only by the current findings are not deducted, so the test may refuse
        // slightly early but does not let the total pass the limit.
        const size_t held_without = store.held_bytes - current;
        if (held_without + cost > store.limits.max_findings_bytes) {
            result.over_budget = true;
            result.needed_bytes = cost;
            // held_without can exceed the limit, since store_load applies none; a plain
            // subtraction would then wrap.
            result.free_bytes =
                store.limits.max_findings_bytes > held_without ? store.limits.max_findings_bytes - held_without : 0;
            prepared =
                budget_failure(prepared.findings.size(), cost, result.free_bytes, store.limits.max_findings_bytes);
        }
    }
    const int64_t finished_ms = std::max<int64_t>(1, store_now_ms());
    if (store.journal != nullptr) {
        // When this fails the outcome is still published; after a restart
        // the operation reads in progress and its check runs again.
        store.journal->record_outcome(job.index, JournalOutcome{static_cast<int32_t>(prepared.status), finished_ms,
                                                                prepared.failure, &prepared.findings,
                                                                &prepared.names});
    }
    std::lock_guard lock(store.mutex);
    Operation &op = store.operations.at(job.index);
    apply(store, job.index, &op, std::move(prepared));
    // The set's entry is found by the old time, so it is removed before finished_ms is
    // overwritten. Otherwise a stale entry would stay behind and expire the operation too soon.
    if (op.finished_ms != 0) store.finished.erase({op.finished_ms, job.index});
    op.finished_ms = finished_ms;
    store.finished.emplace(op.finished_ms, job.index);
    result.published = true;
    return result;
}

size_t store_load(OperationStore &store, std::vector<LoadedOperation> operations) {
    // Oldest first, so that checks which had not finished are queued in the order they were added.
    std::sort(operations.begin(), operations.end(),
              [](const LoadedOperation &a, const LoadedOperation &b) { return a.generation < b.generation; });
    size_t queued = 0;
    std::lock_guard lock(store.mutex);
    for (LoadedOperation &loaded : operations) {
        // Index 0 is not a valid operation. Of two entries with the same index, the one with the
        // lower generation is kept.
        if (loaded.index == 0 || store.operations.count(loaded.index) != 0) continue;
        Operation op;
        op.status = static_cast<int32_t>(CheckStatus::InProgress);
        op.image_name = std::move(loaded.image_name);
        op.entry_status = loaded.entry_status;
        op.started_ms = loaded.started_ms;
        // Keeps generations unique and rising, as the queue is keyed by them. Loaded generations
        // 4, 4, 9 become 4, 5, 9, and the next add gets 10.
        op.generation = std::max(loaded.generation, store.next_generation);
        store.next_generation = op.generation + 1;
        op.charged = operation_charge(op.image_name);
        // Neither max_operations nor the budget is tested here, so what was stored is kept even if
        // the limits have since been lowered. New adds are refused until enough has gone.
        store.held_bytes += op.charged;
        // A reference into a std::map stays valid while other entries are added, so `held` can be
        // used to the end of the round.
        Operation &held = store.operations.emplace(loaded.index, std::move(op)).first->second;
        // No finishing time means that no outcome was recorded, so the check is queued to run
        // again.
        if (loaded.finished_ms == 0) {
            store.queued.emplace(held.generation, loaded.index);
            ++queued;
            continue;
        }
        PreparedOutcome p;
        p.status = static_cast<CheckStatus>(loaded.status);
        p.failure = std::move(loaded.failure);
        std::unordered_map<std::string_view, uint32_t> local;
        const auto local_id = [&](std::string_view name) {
            const auto [it, added] = local.emplace(name, static_cast<uint32_t>(p.names.size()));
            if (added) p.names.push_back(name);
            return it->second;
        };
        p.findings.reserve(loaded.findings.size());
        for (const LoadedFinding &f : loaded.findings) {
            p.findings.push_back(StoredFinding{f.feature_index, f.cap_index, local_id(f.feature_name),
                                               local_id(f.cap_name), f.cap_req, f.kind});
        }
        // The binary searches in find_result need this order, and nothing here relies on the order
        // in which the findings were loaded.
        std::sort(p.findings.begin(), p.findings.end(), stored_less);
        apply(store, loaded.index, &held, std::move(p));
        held.finished_ms = loaded.finished_ms;
        store.finished.emplace(held.finished_ms, loaded.index);
    }
    store.check_waiting.notify_all();
    return queued;
}

namespace {

// Widened before multiplying, so the product in milliseconds is computed in 64 bits.
int64_t age_limit_ms(const OperationStore &store) { return static_cast<int64_t>(store.limits.max_finished_age_s) * 1000; }

}  // namespace

// Wall time, since these values are stored and compared again after a restart. They can jump when
// the clock is set.
int64_t store_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

WorkerWake store_wait_for_work(OperationStore &store, CheckJob *out) {
    // The wall clock may jump; waking at least once a minute notices it.
    constexpr int64_t kLongestWaitMs = 60000;
    std::unique_lock lock(store.mutex);
    for (;;) {
        if (store.stopping) return WorkerWake::Stop;
        // Queued checks come before expiry, so finished operations may outlive their age while
        // checks are waiting.
        if (!store.queued.empty()) {
            auto first = store.queued.begin();
            *out = CheckJob{first->second, first->first, store.operations.at(first->second).image_name};
            store.queued.erase(first);
            return WorkerWake::Check;
        }
        int64_t wait_ms = kLongestWaitMs;
        if (!store.finished.empty()) {
            // The set is ordered by time, so its first entry is the next to expire. Finished at
            // 1000000 with a limit of 3600 s, it is due at 4600000; at 4590000 that leaves a wait
            // of 10000 ms.
            const int64_t due = store.finished.begin()->first + age_limit_ms(store) - store_now_ms();
            // Nothing is removed here. The caller has to run store_expire, or the next call
            // returns Expiry again at once.
            if (due <= 0) return WorkerWake::Expiry;
            wait_ms = std::min(wait_ms, due);
        }
        store.check_waiting.wait_for(lock, std::chrono::milliseconds(wait_ms));
    }
}

std::vector<uint32_t> store_expire(OperationStore &store, int64_t now_ms) {
    std::vector<uint32_t> expired;
    std::lock_guard change(store.change_mutex);
    {
        std::lock_guard lock(store.mutex);
        for (const auto &[finished_ms, index] : store.finished) {
            // The same boundary as in store_wait_for_work: an operation due exactly now is
            // expired. If this test were stricter, the worker would be woken for expiry and find
            // nothing to remove. Later entries are younger, so the loop can end.
            if (finished_ms + age_limit_ms(store) > now_ms) break;
            expired.push_back(index);
        }
    }
    if (expired.empty()) return expired;
    // When this fails they are removed all the same; after a restart they
    // come back and age out again.
    if (store.journal != nullptr) store.journal->record_delete(expired);
    std::lock_guard lock(store.mutex);
    // Each index is still present, because change_mutex has kept deletes out since the list was
    // made.
    for (uint32_t index : expired) erase_operation(store, store.operations.find(index));
    return expired;
}

void store_stop(OperationStore &store) {
    {
        std::lock_guard lock(store.mutex);
        // Set under the mutex, so that a worker which has just found nothing to do cannot miss the
        // notification between its test and its wait.
        store.stopping = true;
    }
    store.check_waiting.notify_all();
}

size_t store_operation_count(OperationStore &store) {
    std::lock_guard lock(store.mutex);
    return store.operations.size();
}

size_t store_held_bytes(OperationStore &store) {
    std::lock_guard lock(store.mutex);
    // The sum of each operation's fixed charge, its findings beyond the covered part, and the cost
    // of each pooled name once, however many operations share it. The two failure names are not in
    // it.
    return store.held_bytes;
}

}  // namespace imagecheckd
