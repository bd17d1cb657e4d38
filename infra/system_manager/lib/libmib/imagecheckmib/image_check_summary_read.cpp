// Reads of the summary table, which augments the operation table: the same
// instances (the operation index), five read-only columns. Every call turns
// the request OID into an operation index as the operation table does, asks
// the check service for that summary (exact read) or the one after it (read
// next), rewrites the OID to the index the reply carries and answers the
// column. No caching: one request per call.
//
// A reply shorter than the record is taken as no reply: its missing words
// would otherwise be answered from an earlier check's summary.

#include <cstdlib>
#include <cstring>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_date_and_time.h"
#include "image_check_mib.h"
#include "image_check_op_instance.h"
#include "image_check_read_failure.h"
#include "image_check_request.h"
#include "image_check_trace.h"

namespace {

// The longest reason answered: the column's size, and never a part of a
// UTF-8 sequence.
constexpr size_t kReasonMax = IMGCHK_TEXT_SIZE - 1;

// Payload of every summary request and landing place of its reply, and the
// values answered from it; answers point into them until the next call.
ImgChkSummaryEntry summaryReplyRecord;
unsigned char dateAndTimeValue[kImageCheckDateAndTimeSize];
u_long countValue;

// Resolves the instance, asks the service and fills `record` (host order).
// Returns 0 when `record` holds the summary the service sent and
// name/length name its instance; -1 otherwise, with name/length unchanged.
int header_vorlanImageCheckSummaryEntry(const oid *column, u_char column_length, oid *name, size_t *length,
                                        int exact, ImgChkSummaryEntry *record) {
    const size_t n = column_length;
    const ImageCheckOpInstance instance = image_check_op_instance(column, n, name, *length, exact != 0);
    if (!instance.ask) return -1;

    std::memset(record, 0, sizeof(*record));
    record->index = instance.index;
    const uint32_t msg_type = exact ? IMGCHK_MSG_GET : IMGCHK_MSG_GETNEXT;
    image_check_to_wire(record);
    imageCheckTrace(IMGCHK_DBG_TRACE, "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY with index=%d and msg_type=%d\n",
                    static_cast<int32_t>(record->index), static_cast<int>(msg_type));

    void *reply = nullptr;
    uint32_t reply_length = sizeof(ImgChkSummaryEntry);
    const int result =
        image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY, msg_type, record, &reply, &reply_length);
    const bool whole = result == 0 && reply != nullptr && reply_length >= sizeof(ImgChkSummaryEntry);
    if (!whole) {
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY returned ERROR %d, reply length %u.\n", result,
                        static_cast<unsigned>(reply != nullptr ? reply_length : 0));
        image_check_read_outcome(result, result == 0 ? nullptr : reply);
        std::free(reply);
        return -1;
    }

    std::memcpy(record, reply, sizeof(ImgChkSummaryEntry));
    std::free(reply);
    image_check_from_wire(record);
    imageCheckTrace(IMGCHK_DBG_TRACE,
                    "Got back index=%d and status = %d from MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY\n",
                    static_cast<int32_t>(record->index), record->status);

    oid answer[MAX_OID_LEN];
    std::memcpy(answer, column, n * sizeof(oid));
    answer[n] = record->index;
    std::memcpy(name, answer, (n + 1) * sizeof(oid));
    *length = n + 1;
    return 0;
}

// The reason's length: up to its NUL inside the field, at most kReasonMax
// bytes, and a UTF-8 sequence that the cut would split left out whole.
size_t reason_length(const char *reason) {
    size_t length = strnlen(reason, IMGCHK_TEXT_SIZE);
    if (length <= kReasonMax) return length;
    length = kReasonMax;
    // While the first byte left out continues a sequence, leave out the one
    // before it too, down to the sequence's first byte.
    while (length > 0 && (static_cast<unsigned char>(reason[length]) & 0xc0) == 0x80) --length;
    return length;
}

u_char *date_and_time_of(uint32_t high, uint32_t low, size_t *var_len) {
    *var_len = image_check_date_and_time(image_check_ms_of(high, low), dateAndTimeValue);
    return dateAndTimeValue;
}

u_char *count_of(uint32_t count, size_t *var_len) {
    countValue = count;
    *var_len = sizeof(countValue);
    return reinterpret_cast<u_char *>(&countValue);
}

}  // namespace

u_char *get_vorlanImageCheckSummaryTable(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                                         WriteMethod ** /*write_method: read-only table*/) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering get_vorlanImageCheckSummaryTable\n");
    if (header_vorlanImageCheckSummaryEntry(vp->name, vp->namelen, name, length, exact, &summaryReplyRecord) != 0)
        return nullptr;

    const ImgChkSummaryEntry &record = summaryReplyRecord;
    switch (vp->magic) {
    case IMGCHK_MAGIC_STARTTIME:
        return date_and_time_of(record.startedMsHigh, record.startedMsLow, var_len);
    case IMGCHK_MAGIC_ENDTIME:
        return date_and_time_of(record.endedMsHigh, record.endedMsLow, var_len);
    case IMGCHK_MAGIC_STRICTCOUNT:
        return count_of(record.strictCount, var_len);
    case IMGCHK_MAGIC_LOOSECOUNT:
        return count_of(record.looseCount, var_len);
    case IMGCHK_MAGIC_FAILUREREASON:
        *var_len = reason_length(record.reason);
        return reinterpret_cast<u_char *>(summaryReplyRecord.reason);
    default:
        snmp_set_detail("");
        return nullptr;
    }
}
