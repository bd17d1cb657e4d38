// Operations live in an ordered map by index, so both read-next walks are a
// tree search: for the results, the first held operation at or after the
// key's index, then a binary search in its sorted findings.
#include "operation_store.h"

#include <algorithm>

#include "imagecheckd_result.h"

namespace imagecheckd {
namespace {

ResultKey key_of(uint32_t index, const Finding &f) { return {index, f.feature_index, f.cap_index}; }

bool finding_less(const Finding &a, const Finding &b) {
    return std::pair(a.feature_index, a.cap_index) < std::pair(b.feature_index, b.cap_index);
}

bool finding_same_key(const Finding &a, const Finding &b) {
    return a.feature_index == b.feature_index && a.cap_index == b.cap_index;
}

// The engine promises sorted, unique keys; the store relies on it for its
// searches, so it makes sure rather than trusts.
void normalise_findings(std::vector<Finding> *findings, size_t max_findings) {
    if (!std::is_sorted(findings->begin(), findings->end(), finding_less)) {
        std::stable_sort(findings->begin(), findings->end(), finding_less);
    }
    findings->erase(std::unique(findings->begin(), findings->end(), finding_same_key), findings->end());
    if (findings->size() > max_findings) findings->resize(max_findings);
}

OperationRow row_of(uint32_t index, const Operation &op) {
    return OperationRow{index, op.status, op.image_name, op.entry_status};
}

}  // namespace

uint32_t store_add(OperationStore &store, uint32_t index, std::string_view image_name, int32_t entry_status) {
    if (index == 0) return IMGCHKD_ERR_BAD_INDEX;
    std::lock_guard lock(store.mutex);
    if (store.operations.count(index) != 0) return IMGCHKD_ERR_EXISTS;
    if (store.operations.size() >= store.limits.max_operations) return IMGCHKD_ERR_FULL;
    Operation op;
    op.status = static_cast<int32_t>(CheckStatus::InProgress);
    op.image_name = std::string(image_name);
    op.entry_status = entry_status;
    op.generation = store.next_generation++;
    store.queued.emplace(op.generation, index);
    store.operations.emplace(index, std::move(op));
    store.check_waiting.notify_one();
    return IMGCHKD_OK;
}

uint32_t store_delete(OperationStore &store, uint32_t index) {
    std::lock_guard lock(store.mutex);
    auto it = store.operations.find(index);
    if (it == store.operations.end()) return IMGCHKD_ERR_NOT_FOUND;
    store.queued.erase(it->second.generation);
    store.operations.erase(it);
    return IMGCHKD_OK;
}

uint32_t store_find_operation(OperationStore &store, uint32_t index, bool next, OperationRow *out) {
    std::lock_guard lock(store.mutex);
    auto it = next ? store.operations.upper_bound(index) : store.operations.find(index);
    if (it == store.operations.end()) return IMGCHKD_ERR_NOT_FOUND;
    *out = row_of(it->first, it->second);
    return IMGCHKD_OK;
}

uint32_t store_find_result(OperationStore &store, const ResultKey &key, bool next, ResultRow *out) {
    std::lock_guard lock(store.mutex);
    Finding probe;
    probe.feature_index = key.feature_index;
    probe.cap_index = key.cap_index;
    if (!next) {
        auto op = store.operations.find(key.index);
        if (op == store.operations.end()) return IMGCHKD_ERR_NOT_FOUND;
        const auto &findings = op->second.findings;
        auto f = std::lower_bound(findings.begin(), findings.end(), probe, finding_less);
        if (f == findings.end() || !finding_same_key(*f, probe)) return IMGCHKD_ERR_NOT_FOUND;
        *out = ResultRow{key, *f};
        return IMGCHKD_OK;
    }
    auto op = store.operations.lower_bound(key.index);
    if (op != store.operations.end() && op->first == key.index) {
        const auto &findings = op->second.findings;
        auto f = std::upper_bound(findings.begin(), findings.end(), probe, finding_less);
        if (f != findings.end()) {
            *out = ResultRow{key_of(op->first, *f), *f};
            return IMGCHKD_OK;
        }
        ++op;
    }
    // Every finding of a later operation is greater than the key. Operations
    // still in progress have none and are stepped over.
    for (; op != store.operations.end(); ++op) {
        if (!op->second.findings.empty()) {
            const Finding &f = op->second.findings.front();
            *out = ResultRow{key_of(op->first, f), f};
            return IMGCHKD_OK;
        }
    }
    return IMGCHKD_ERR_NOT_FOUND;
}

bool store_take_check(OperationStore &store, bool wait, CheckJob *out) {
    std::unique_lock lock(store.mutex);
    if (wait) store.check_waiting.wait(lock, [&] { return store.stopping || !store.queued.empty(); });
    if (store.stopping || store.queued.empty()) return false;
    auto first = store.queued.begin();
    const Operation &op = store.operations.at(first->second);
    *out = CheckJob{first->second, first->first, op.image_name};
    store.queued.erase(first);
    return true;
}

bool store_publish(OperationStore &store, const CheckJob &job, CheckOutcome outcome) {
    // Sorting and cutting happen before the lock is taken, so readers wait
    // only for the swap.
    normalise_findings(&outcome.findings, store.limits.max_findings);
    std::lock_guard lock(store.mutex);
    auto it = store.operations.find(job.index);
    if (it == store.operations.end() || it->second.generation != job.generation) return false;
    it->second.status = static_cast<int32_t>(outcome.status);
    it->second.findings = std::move(outcome.findings);
    return true;
}

void store_stop(OperationStore &store) {
    {
        std::lock_guard lock(store.mutex);
        store.stopping = true;
    }
    store.check_waiting.notify_all();
}

size_t store_operation_count(OperationStore &store) {
    std::lock_guard lock(store.mutex);
    return store.operations.size();
}

}  // namespace imagecheckd
