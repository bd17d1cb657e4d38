// Reads of the results table. Every call turns the request OID into the
// three-part key (operation index, featureIndex, capIndex), asks the check
// service for that row (exact read) or the row after it (read next), rewrites
// the OID to the keys the reply carries and answers the column from
// resultsReplyRecord. No caching: one request per call.
//
// Text fields of a reply end with a NUL inside their area when the service
// is well behaved. Every read of such a field is bounded by its area, so a
// field without a NUL never runs into the next one: it is answered as the
// whole area (255 bytes for the three short texts, as the operation table
// answers an image name that fills its field), and the column-6 join takes at
// most the area's bytes of each text.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_mib.h"
#include "image_check_read_failure.h"
#include "image_check_request.h"
#include "image_check_trace.h"
#include "sysmgr_srv_name.h"

namespace {

constexpr size_t kIndexArcs = 3;
// Longest join: 254 + 2 + 511 characters and the NUL.
constexpr size_t kJoinAreaSize = 768;
// A looked-up service name keeps at most this many characters.
constexpr size_t kServiceNameMax = IMGCHK_TEXT_SIZE - 1;
// The joined column-6 text keeps at most this many characters.
constexpr size_t kDetailMax = IMGCHK_DETAIL_SIZE - 1;

// Payload of every results request and landing place of its reply; answers
// point into it until the next read of the results table.
ImgChkResultsEntry resultsReplyRecord;

// Writes the key of the request OID into the record's three key words (host
// order): 0.0.0 unless the OID carries one. For GET exactly three arcs after
// the column make the key, whatever the prefix; for GETNEXT the prefix must
// be the column's and one to three arcs after it fill the key from the left.
void parse_vorlanImgChkResultsIndex(const oid *vp_name, u_char vp_namelen, const oid *name, const size_t *length,
                                    int exact, ImgChkResultsEntry *key) {
    const size_t n = vp_namelen;
    key->index = 0;
    key->featureIndex = 0;
    key->capIndex = 0;
    if (*length <= n) return;
    const size_t after = *length - n;

    // Arcs are taken as unsigned 32-bit numbers.
    if (exact) {
        if (after != kIndexArcs) return;
        key->index = static_cast<uint32_t>(name[n]);
        key->featureIndex = static_cast<uint32_t>(name[n + 1]);
        key->capIndex = static_cast<uint32_t>(name[n + 2]);
        return;
    }
    if (snmp_oid_compare(name, n, vp_name, n) != 0) return;
    key->index = static_cast<uint32_t>(name[n]);
    if (after >= 2) key->featureIndex = static_cast<uint32_t>(name[n + 1]);
    if (after >= 3) key->capIndex = static_cast<uint32_t>(name[n + 2]);
}

// Resolves the instance, asks the service and fills `record`. Returns 0 when
// `record` holds the row the service sent (host order) and name/length name
// its instance; -1 otherwise, with name/length unchanged.
int header_vorlanImgChkResultsEntry(const oid *vp_name, u_char vp_namelen, oid *name, size_t *length, int exact,
                                    ImgChkResultsEntry *record) {
    const size_t n = vp_namelen;
    oid answer[MAX_OID_LEN];
    // The column OIDs of the object table are 14 arcs; this only keeps a
    // malformed row from overrunning the answer OID.
    if (n + kIndexArcs > MAX_OID_LEN) return -1;
    std::memcpy(answer, vp_name, n * sizeof(oid));

    parse_vorlanImgChkResultsIndex(vp_name, vp_namelen, name, length, exact, record);

    const uint32_t msg_type = exact ? IMGCHK_MSG_GET : IMGCHK_MSG_GETNEXT;
    void *reply = nullptr;
    uint32_t reply_length = sizeof(ImgChkResultsEntry);

    image_check_to_wire(record);
    imageCheckTrace(IMGCHK_DBG_TRACE,
                    "calling  MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT with index=%d  featureIndex=%d and capIndex=%d\n",
                    static_cast<int32_t>(record->index), static_cast<int32_t>(record->featureIndex),
                    static_cast<int32_t>(record->capIndex));

    const int result =
        image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT, msg_type, record, &reply, &reply_length);
    if (result != 0 || reply == nullptr) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT returned ERROR.\n");
        image_check_read_outcome(result, reply);
        std::free(reply);
        return -1;
    }

    const size_t copied = reply_length < sizeof(ImgChkResultsEntry) ? reply_length : sizeof(ImgChkResultsEntry);
    std::memcpy(record, reply, copied);
    std::free(reply);
    image_check_from_wire(record);
    imageCheckTrace(IMGCHK_DBG_TRACE,
                    "got back from  MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT index=%d  featureIndex=%d and capIndex=%d, "
                    "cap Req=%d\n",
                    static_cast<int32_t>(record->index), static_cast<int32_t>(record->featureIndex),
                    static_cast<int32_t>(record->capIndex), record->capReq);

    answer[n] = record->index;
    answer[n + 1] = record->featureIndex;
    answer[n + 2] = record->capIndex;
    std::memcpy(name, answer, (n + kIndexArcs) * sizeof(oid));
    *length = n + kIndexArcs;
    return 0;
}

// Copies `text` (at most `max` characters of it) into `field` with a NUL.
// `field` must hold max + 1 bytes.
void copy_bounded_text(char *field, const char *text, size_t max) {
    const size_t length = strnlen(text, max);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

}  // namespace

extern "C" u_char *get_vorlanImgChkResultsTable(struct variable *vp, oid *name, size_t *length, int exact,
                                                size_t *var_len, WriteMethod ** /*write_method: read-only table*/) {
    char joined[kJoinAreaSize] = {};
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering get_vorlanImgChkResultsTable\n");

    if (header_vorlanImgChkResultsEntry(vp->name, vp->namelen, name, length, exact, &resultsReplyRecord) != 0) {
        imageCheckTrace(IMGCHK_DBG_TRACE, "header_vorlanImgChkResultsEntry returned FAILURE\n");
        return nullptr;
    }

    ImgChkResultsEntry &record = resultsReplyRecord;
    switch (vp->magic) {
    case IMGCHK_MAGIC_FEATURENAME: {
        const char *service_name = nullptr;
        if (sysmgr_srv_uuid_name_get(record.featureIndex, &service_name) == 0 && service_name != nullptr)
            copy_bounded_text(record.featureName, service_name, kServiceNameMax);
        *var_len = strnlen(record.featureName, sizeof(record.featureName));
        return reinterpret_cast<u_char *>(record.featureName);
    }
    case IMGCHK_MAGIC_CAPTEXT:
        *var_len = strnlen(record.capText, sizeof(record.capText));
        return reinterpret_cast<u_char *>(record.capText);
    case IMGCHK_MAGIC_CAPREQ:
        *var_len = sizeof(record.capReq);
        return reinterpret_cast<u_char *>(&record.capReq);
    case IMGCHK_MAGIC_DESCR: {
        // "%s. %s" with each text read only inside its own area.
        const int descr_length = static_cast<int>(strnlen(record.descrText, sizeof(record.descrText)));
        const int detail_length = static_cast<int>(strnlen(record.detailText, sizeof(record.detailText)));
        std::snprintf(joined, sizeof(joined), "%.*s. %.*s", descr_length, record.descrText, detail_length,
                      record.detailText);
        // Copied as plain text: a percent sign in either text stays itself.
        copy_bounded_text(record.detailText, joined, kDetailMax);
        *var_len = std::strlen(record.detailText);
        imageCheckTrace(IMGCHK_DBG_TRACE, "%s: returning string: %s, var len: %d\n", "get_vorlanImgChkResultsTable",
                        record.detailText, static_cast<int>(*var_len));
        return reinterpret_cast<u_char *>(record.detailText);
    }
    default:
        snmp_set_detail("");
        return nullptr;
    }
}
