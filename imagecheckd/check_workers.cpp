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

void worker_loop(OperationStore *store, const CatalogHolder *catalogs) {
    CheckJob job;
    while (store_take_check(*store, true, &job)) {
        const std::shared_ptr<const Catalog> catalog = catalogs->current();
        CheckOutcome outcome = run_check(job, *catalog);
        const CheckStatus status = outcome.status;
        const size_t findings = outcome.findings.size();
        const size_t kept = std::min(findings, store->limits.max_findings);
        if (store_publish(*store, job, std::move(outcome))) {
            log_line("operation %u: check ended %s with %zu finding(s)%s", job.index, status_name(status), findings,
                     kept < findings ? "; only the first max_findings kept" : "");
        } else {
            log_line("operation %u: deleted while its check ran; outcome dropped", job.index);
        }
    }
}

}  // namespace

CheckOutcome run_check(const CheckJob &job, const Catalog &catalog) {
    try {
        return check_image(job.image_path, catalog);
    } catch (const std::exception &e) {
        // The engine promises not to throw; out of memory still can.
        CheckOutcome failed;
        failed.status = CheckStatus::Failed;
        Finding why;
        why.feature_index = 1;
        why.cap_index = 1;
        why.feature_name = "imagecheckd";
        why.cap_text = "image";
        why.cap_req = CapRequirement::None;
        why.descr = "Image check failed";
        why.detail = std::string("internal error: ") + e.what();
        try {
            failed.findings.push_back(std::move(why));
        } catch (...) {
        }
        return failed;
    }
}

bool start_check_workers(CheckWorkers *workers, OperationStore *store, const CatalogHolder *catalogs, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        try {
            workers->threads.emplace_back(worker_loop, store, catalogs);
        } catch (const std::system_error &e) {
            log_line("cannot start check worker %zu: %s", i + 1, e.what());
            return false;
        }
    }
    return true;
}

void stop_check_workers(CheckWorkers *workers, OperationStore *store) {
    store_stop(*store);
    for (auto &t : workers->threads) {
        if (t.joinable()) t.join();
    }
    workers->threads.clear();
}

}  // namespace imagecheckd
