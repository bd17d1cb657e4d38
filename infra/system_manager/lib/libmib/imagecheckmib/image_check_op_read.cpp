// Reads of the operation table. Every call turns the request OID into an
// operation index, asks the check service for that row (exact read) or the
// row after it (read next), rewrites the OID to the instance the service
// named and answers with a pointer into opReplyRecord. No caching: one
// request per call.

#include <cstdlib>
#include <cstring>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_mib.h"
#include "image_check_op_instance.h"
#include "image_check_read_failure.h"
#include "image_check_request.h"
#include "image_check_trace.h"

namespace {

// Payload of every read request and landing place of its reply; answers
// point into it until the next call.
ImageCheckOpEntry opReplyRecord;

// Resolves the instance, asks the service and fills `entry`. Returns 0 when
// `entry` holds the row the service sent and name/length name its instance;
// -1 when the OID is too long for an exact lookup or no reply buffer came;
// otherwise the channel's non-zero result.
int header_vorlanImageCheckOpEntry(const oid *column, u_char column_length, oid *name,
                                   size_t *length, int exact, ImageCheckOpEntry *entry) {
    oid answer[MAX_OID_LEN];
    const size_t n = column_length;
    std::memcpy(answer, column, n * sizeof(oid));

    // Arcs are unsigned 32-bit numbers; the trace shows them as signed.
    const uint32_t first_arc = *length > n ? static_cast<uint32_t>(name[n]) : 0;
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering header_vorlanImageCheckOpEntry with index=%d\n",
                    static_cast<int32_t>(first_arc));

    const ImageCheckOpInstance instance = image_check_op_instance(column, n, name, *length, exact != 0);
    entry->index = instance.index;
    if (!instance.ask) return -1;
    if (instance.below) imageCheckTrace(IMGCHK_DBG_TRACE, "Now the index=%d\n", static_cast<int32_t>(entry->index));

    const uint32_t msg_type = exact ? IMGCHK_MSG_GET : IMGCHK_MSG_GETNEXT;
    imageCheckTrace(IMGCHK_DBG_TRACE, "BEFORE  calling htonl  index=%d \n", static_cast<int32_t>(entry->index));
    image_check_to_wire(entry);
    imageCheckTrace(IMGCHK_DBG_TRACE, "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK with index=%d and msg_type=%d\n",
                    static_cast<int32_t>(entry->index), static_cast<int>(msg_type));

    void *reply = nullptr;
    uint32_t reply_length = sizeof(ImageCheckOpEntry);
    const int result = image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK, msg_type, entry, &reply, &reply_length);
    if (result != 0 || reply == nullptr) {
        image_check_read_outcome(result, reply);
        std::free(reply);
        return result != 0 ? result : -1;
    }

    const size_t copied = reply_length < sizeof(ImageCheckOpEntry) ? reply_length : sizeof(ImageCheckOpEntry);
    std::memcpy(entry, reply, copied);
    std::free(reply);
    image_check_from_wire(entry);
    imageCheckTrace(IMGCHK_DBG_TRACE, "Got back index=%d and status = %d from MTS_OPC_CONFCHECK_IMAGE_CHECK\n",
                    static_cast<int32_t>(entry->index), entry->status);

    answer[n] = entry->index;
    std::memcpy(name, answer, (n + 1) * sizeof(oid));
    *length = n + 1;
    return 0;
}

}  // namespace

extern "C" u_char *get_vorlanImageCheckOpTable(struct variable *vp, oid *name, size_t *length, int exact,
                                               size_t *var_len, WriteMethod **write_method) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering get_vorlanImageCheckOpTable\n");
    set_image_check_set_methods(vp->magic, write_method);

    if (header_vorlanImageCheckOpEntry(vp->name, vp->namelen, name, length, exact, &opReplyRecord) != 0)
        return nullptr;

    switch (vp->magic) {
    case IMGCHK_MAGIC_STATUS:
        *var_len = sizeof(opReplyRecord.status);
        return reinterpret_cast<u_char *>(&opReplyRecord.status);
    case IMGCHK_MAGIC_ENTRYSTATUS:
        *var_len = sizeof(opReplyRecord.entryStatus);
        return reinterpret_cast<u_char *>(&opReplyRecord.entryStatus);
    case IMGCHK_MAGIC_IMAGENAME:
        *var_len = strnlen(opReplyRecord.imageName, sizeof(opReplyRecord.imageName));
        return reinterpret_cast<u_char *>(opReplyRecord.imageName);
    default:
        snmp_set_detail("");
        return nullptr;
    }
}
