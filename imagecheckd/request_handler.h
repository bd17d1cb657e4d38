// Serves one request of the module: checks the request code, the message
// type and the payload length, does what is asked on the store and builds
// the reply.
//
// 7977 (operation record, 272 bytes): GET, GETNEXT, ADD, DELETE.
// 7978 (results record, 1296 bytes): GET, GETNEXT.
// 7979 (summary record, 288 bytes): GET, GETNEXT.
// A read that finds a row answers 0 with a whole record; every other
// outcome is a result code of imagecheckd_result.h. ADD and DELETE answer
// without payload; ADD only queues the check and returns at once. Any bytes
// are safe to pass: the request is never trusted beyond its length.
// Callable from any thread (the store locks itself).
#ifndef IMAGECHECKD_REQUEST_HANDLER_H
#define IMAGECHECKD_REQUEST_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "operation_store.h"

namespace imagecheckd {

struct Reply {
    uint32_t result = 0;
    std::vector<uint8_t> payload;  // empty unless a read found its row
};

// `deadline_ns`: the caller's deadline from the request's frame (0: none);
// an ADD or DELETE is committed only before it (store_add, store_delete).
Reply handle_request(OperationStore &store, uint32_t opcode, uint32_t msg_type, const void *payload,
                     size_t length, uint64_t deadline_ns = 0);

// Short name of a result code for log lines ("not found", ...).
const char *result_name(uint32_t result);

}  // namespace imagecheckd

#endif
