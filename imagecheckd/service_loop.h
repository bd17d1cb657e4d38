// The daemon's event loop: one thread, one poll() over the stop descriptor,
// the channel's listening socket and the clients.
//
// Each request is answered at once from the store (ADD only queues its
// check), so no client waits for another one's check. At most `max_clients`
// connections are held: a new connection beyond that replaces the one that
// has been idle longest (its owner reconnects on its next call). A client
// that sends garbage gets refusals or is dropped, and the others go on being
// served. Runs until the stop descriptor becomes readable; then every client
// is closed and the loop returns. When the reload descriptor becomes
// readable, `reload` is called on the loop's thread and serving goes on with
// every client kept. The caller owns the server and closes it.
//
// Clients that hand over a shared region are answered on the channel's
// thread for that region, through the same handler and with the same log
// lines; the loop sets the server's region handler for its run.
#ifndef IMAGECHECKD_SERVICE_LOOP_H
#define IMAGECHECKD_SERVICE_LOOP_H

#include <cstddef>
#include <functional>

#include "cmi_server.h"
#include "operation_store.h"

namespace imagecheckd {

struct ServiceLoopOptions {
    size_t max_clients = 32;
    int stop_fd = -1;  // readable when the loop must end (a signalfd); not read here
    int reload_fd = -1;            // readable when `reload` must run (a signalfd); -1: none
    std::function<void()> reload;  // reads reload_fd itself
};

// Returns 0 after a stop, -1 when poll() fails for good (logged).
int run_service_loop(cmi_server *server, OperationStore *store, const ServiceLoopOptions &options);

}  // namespace imagecheckd

#endif
