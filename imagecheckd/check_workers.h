// The bounded pool of threads that run the checks.
//
// Each worker takes the oldest queued check from the store, runs the check
// engine on the image without holding the store's lock, and publishes the
// outcome in one step; an outcome whose operation was deleted meanwhile is
// dropped. Between checks the workers also remove the operations that
// finished longer than max_finished_age ago. Each check runs against the
// catalog in force when it starts (catalog_holder.h); the holder and the
// storage roots (the only places an image is read from) must outlive the
// workers.
// Start and stop from one thread (the daemon's main thread); stop wakes idle
// workers and waits for running checks to end.
#ifndef IMAGECHECKD_CHECK_WORKERS_H
#define IMAGECHECKD_CHECK_WORKERS_H

#include <cstddef>
#include <thread>
#include <vector>

#include "catalog_holder.h"
#include "check/check_engine.h"
#include "operation_store.h"

namespace imagecheckd {

struct CheckWorkers {
    std::vector<std::thread> threads;
};

// Starts `count` workers. Returns false (with the ones that did start still
// running; stop them) when a thread cannot be created.
bool start_check_workers(CheckWorkers *workers, OperationStore *store, const CatalogHolder *catalogs,
                         const std::vector<platform::UriRoot> *storage_roots, size_t count);

// Stops the store and joins every worker.
void stop_check_workers(CheckWorkers *workers, OperationStore *store);

// One check as a worker runs it: the engine's outcome, or a Failed outcome
// when the engine throws after all.
CheckOutcome run_check(const CheckJob &job, const std::vector<platform::UriRoot> &storage_roots,
                       const Catalog &catalog);

}  // namespace imagecheckd

#endif
