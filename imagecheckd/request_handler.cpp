/*
 * Turns one raw request into one store call and one reply. handle_request picks the record type
 * from the opcode, and its length check is what allows record_from to copy the payload. The
 * handler for that opcode decodes the record, calls the store and, when a read finds a row,
 * encodes it into the reply. Nothing is kept here between calls; the only shared state is the
 * store passed in.
 */
#include "request_handler.h"

#include <cstring>
#include <new>

#include "image_check_wire.h"
#include "imagecheckd_result.h"
#include "wire_codec.h"

namespace imagecheckd {
namespace {

// RowStatus active(1).
constexpr int32_t kRowStatusActive = 1;

// Copies the record's memory as it stands, so Record must be trivially copyable.
template <typename Record>
std::vector<uint8_t> bytes_of(const Record &record) {
    std::vector<uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// The payload is copied into an aligned record before any field is read.
template <typename Record>
Record record_from(const void *payload) {
    // Reads sizeof(Record) bytes whatever the payload really holds, so handle_request must have
    // matched the length and ruled out null first.
    Record record;
    std::memcpy(&record, payload, sizeof record);
    return record;
}

Reply handle_operation(OperationStore &store, uint32_t msg_type, const ImageCheckOpEntry &wire,
                       uint64_t deadline_ns) {
    const OpRequest req = decode_op_request(wire);
    Reply reply;
    // A msg_type without a case here would leave the reply's initial result 0, which means
    // success, so a type newly let through by handle_request needs its own case.
    switch (msg_type) {
    case IMGCHK_MSG_GET:
    case IMGCHK_MSG_GETNEXT: {
        OperationRow row;
        // Index 0 is never held, so GETNEXT from 0 starts a walk: with 3 and 7 held, 0 yields 3, 3
        // yields 7, and 7 yields not found.
        reply.result = store_find_operation(store, req.index, msg_type == IMGCHK_MSG_GETNEXT, &row);
        if (reply.result == IMGCHKD_OK) reply.payload = bytes_of(encode_op_reply(row));
        break;
    }
    case IMGCHK_MSG_ADD:
        // A held operation has been activated, whether by active or by
        // createAndGo; its RowStatus reads active, as a RowStatus column must.
        reply.result = store_add(store, req.index, req.image_name, kRowStatusActive, deadline_ns);
        break;
    case IMGCHK_MSG_DELETE:
        reply.result = store_delete(store, req.index, deadline_ns);
        break;
    }
    return reply;
}

Reply handle_results(OperationStore &store, uint32_t msg_type, const ImgChkResultsEntry &wire) {
    ResultRow row;
    Reply reply;
    // GETNEXT runs on across operations: after the last finding of operation 3 comes the first one
    // of the next operation that has findings.
    reply.result = store_find_result(store, decode_results_key(wire), msg_type == IMGCHK_MSG_GETNEXT, &row);
    if (reply.result == IMGCHKD_OK) reply.payload = bytes_of(encode_results_reply(row));
    return reply;
}

Reply handle_summary(OperationStore &store, uint32_t msg_type, const ImgChkSummaryEntry &wire) {
    SummaryRow row;
    Reply reply;
    reply.result = store_find_summary(store, decode_summary_index(wire), msg_type == IMGCHK_MSG_GETNEXT, &row);
    if (reply.result == IMGCHKD_OK) reply.payload = bytes_of(encode_summary_reply(row));
    return reply;
}

Reply refused(uint32_t result) {
    Reply reply;
    reply.result = result;
    return reply;
}

}  // namespace

Reply handle_request(OperationStore &store, uint32_t opcode, uint32_t msg_type, const void *payload,
                     size_t length, uint64_t deadline_ns) {
    // Copying names and building payloads allocate; running out of memory fails this one request
    // instead of ending the service.
    try {
        switch (opcode) {
        case MTS_OPC_CONFCHECK_IMAGE_CHECK:
            // The range test relies on GET being the lowest and DELETE the highest code served. It
            // precedes the length test, so a request wrong in both answers BAD_MSG_TYPE.
            if (msg_type < IMGCHK_MSG_GET || msg_type > IMGCHK_MSG_DELETE) return refused(IMGCHKD_ERR_BAD_MSG_TYPE);
            // The size must match exactly: for the 272-byte record, 271 and 273 are both refused.
            if (length != sizeof(ImageCheckOpEntry) || payload == nullptr) return refused(IMGCHKD_ERR_BAD_LENGTH);
            return handle_operation(store, msg_type, record_from<ImageCheckOpEntry>(payload), deadline_ns);
        case MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT:
            if (msg_type != IMGCHK_MSG_GET && msg_type != IMGCHK_MSG_GETNEXT) {
                return refused(IMGCHKD_ERR_BAD_MSG_TYPE);
            }
            if (length != sizeof(ImgChkResultsEntry) || payload == nullptr) return refused(IMGCHKD_ERR_BAD_LENGTH);
            return handle_results(store, msg_type, record_from<ImgChkResultsEntry>(payload));
        case MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY:
            if (msg_type != IMGCHK_MSG_GET && msg_type != IMGCHK_MSG_GETNEXT) {
                return refused(IMGCHKD_ERR_BAD_MSG_TYPE);
            }
            if (length != sizeof(ImgChkSummaryEntry) || payload == nullptr) return refused(IMGCHKD_ERR_BAD_LENGTH);
            return handle_summary(store, msg_type, record_from<ImgChkSummaryEntry>(payload));
        default:
            return refused(IMGCHKD_ERR_BAD_OPCODE);
        }
    } catch (const std::bad_alloc &) {
        return refused(IMGCHKD_ERR_INTERNAL);
    }
}

// Returns string literals, so callers on any thread may keep the pointer and never free it.
const char *result_name(uint32_t result) {
    switch (result) {
    case IMGCHKD_OK: return "ok";
    case IMGCHKD_ERR_NOT_FOUND: return "not found";
    case IMGCHKD_ERR_EXISTS: return "index already held";
    case IMGCHKD_ERR_BAD_INDEX: return "index 0 refused";
    case IMGCHKD_ERR_FULL: return "operation limit reached";
    case IMGCHKD_ERR_BAD_LENGTH: return "wrong payload length";
    case IMGCHKD_ERR_BAD_OPCODE: return "unknown request code";
    case IMGCHKD_ERR_BAD_MSG_TYPE: return "message type not served";
    case IMGCHKD_ERR_INTERNAL: return "internal error";
    case IMGCHKD_ERR_BUDGET: return "findings budget max_findings_bytes used up";
    case IMGCHKD_ERR_LATE: return "the caller's deadline passed before it was committed";
    default: return "unknown result";
    }
}

}  // namespace imagecheckd
