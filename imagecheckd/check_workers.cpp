/*
 * Runs queued image checks on a pool of threads. Each thread blocks in the store until there is a
 * check, an expiry or a stop; a check goes through run_check and its outcome back through
 * store_publish. The workers share the store, the catalog holder and the storage roots by pointer,
 * while each has its own job. Stopping ends the store's waits first and joins the threads after
 * that.
 */
#include "check_workers.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "daemon_log.h"

namespace imagecheckd {
namespace {

const char *status_name(CheckStatus status) {
    switch (status) {
    case CheckStatus::InProgress: return "in progress";
    case CheckStatus::Compatible: return "compatible";
    case CheckStatus::Incompatible: return "incompatible";
    case CheckStatus::Failed: return "failed";
    }
    return "unknown";
}

void age_out(OperationStore *store) {
    for (uint32_t index : store_expire(*store, store_now_ms())) {
        log_line("operation %u: finished more than max_finished_age (%zu s) ago; removed", index,
                 store->limits.max_finished_age_s);
    }
}

void worker_loop(OperationStore *store, const CatalogHolder *catalogs, const std::vector<platform::UriRoot> *storage_roots) {
    CheckJob job;
    for (;;) {
        const WorkerWake wake = store_wait_for_work(*store, &job);
        if (wake == WorkerWake::Stop) break;
        if (wake == WorkerWake::Expiry) {
            age_out(store);
            continue;
        }
        // The shared_ptr keeps this catalog alive until the check is over, even if the holder
        // takes up another one meanwhile.
        const std::shared_ptr<const Catalog> catalog = catalogs->current();
        CheckOutcome outcome = run_check(job, *storage_roots, *catalog);
        // Status and count are read here because the outcome is moved into store_publish below and
        // the log lines still need them.
        const CheckStatus status = outcome.status;
        const size_t findings = outcome.findings.size();
        // For the log only: with max_findings at 10000, a check with 12000 findings is logged as
        // 12000 plus the note.
        const size_t kept = std::min(findings, store->limits.max_findings);
        const PublishResult published = store_publish(*store, job, std::move(outcome));
        if (published.over_budget) {
            log_line("operation %u: findings budget reached: %zu finding(s) need %zu bytes, %zu of max_findings_bytes "
                     "(%zu) free; the check ends failed",
                     job.index, kept, published.needed_bytes, published.free_bytes, store->limits.max_findings_bytes);
        } else if (published.published) {
            log_line("operation %u: check ended %s with %zu finding(s)%s", job.index, status_name(status), findings,
                     kept < findings ? "; only the first max_findings kept" : "");
        } else {
            log_line("operation %u: deleted while its check ran; outcome dropped", job.index);
        }
    }
}

}  // namespace

CheckOutcome run_check(const CheckJob &job, const std::vector<platform::UriRoot> &storage_roots,
                       const Catalog &catalog) {
    try {
        return check_image(job.image_path, storage_roots, catalog);
    } catch (const std::exception &e) {
        // The engine promises not to throw; out of memory still can.
        CheckOutcome failed;
        failed.status = CheckStatus::Failed;
        Finding why;
        why.feature_index = 1;
        why.cap_index = 1;
        why.feature_name = "imagecheckd";
        why.cap_name = "image";
        why.cap_req = CapRequirement::None;
        why.kind = FindingKind::CheckFailed;
        // Building these strings may throw again when memory is short. The status is already
        // Failed by now, so the outcome still says so, though its text or finding may be missing.
        try {
            failed.failure = std::string("internal error: ") + e.what();
            failed.findings.push_back(why);
        } catch (...) {
        }
        return failed;
    }
}

bool start_check_workers(CheckWorkers *workers, OperationStore *store, const CatalogHolder *catalogs,
                         const std::vector<platform::UriRoot> *storage_roots, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        try {
            // Threads started before a failure stay in the vector, where stop_check_workers finds
            // them to join.
            workers->threads.emplace_back(worker_loop, store, catalogs, storage_roots);
        } catch (const std::system_error &e) {
            log_line("cannot start check worker %zu: %s", i + 1, e.what());
            return false;
        }
    }
    return true;
}

void stop_check_workers(CheckWorkers *workers, OperationStore *store) {
    // This must come before the joins: a worker waiting for work leaves its loop only on a Stop
    // wake.
    store_stop(*store);
    for (auto &t : workers->threads) {
        if (t.joinable()) t.join();
    }
    workers->threads.clear();
}

}  // namespace imagecheckd
