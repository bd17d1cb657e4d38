/*
 * The module's requests to the check service: one call with the module's
 * fixed arguments, and the byte order of the wire records converted at one
 * place for each direction (image_check_wire.h says which words travel in
 * network order). A request's record is converted before the call's trace
 * line, which shows the index as it travels; a reply's after the copy.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_REQUEST_H
#define IMAGECHECKMIB_IMAGE_CHECK_REQUEST_H

#include <arpa/inet.h>

#include <cstdint>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_mib.h"

/* cmi_req_resp of `opcode` / `msg_type` with the module's flags, timeout
 * class, queue and priority. */
static inline int image_check_request(uint32_t opcode, uint32_t msg_type, const void *request, void **reply,
                                      uint32_t *length) {
    return cmi_req_resp(opcode, msg_type, request, reply, length, IMGCHK_CMI_FLAGS1, IMGCHK_CMI_FLAGS2,
                        IMGCHK_CMI_TIMEOUT_CLASS, mts_response_q, IMGCHK_CMI_PRIORITY);
}

/* An operation request: only the index travels converted. */
static inline void image_check_to_wire(ImageCheckOpEntry *entry) { entry->index = htonl(entry->index); }

/* An operation reply: the index and the status. */
static inline void image_check_from_wire(ImageCheckOpEntry *entry) {
    entry->index = ntohl(entry->index);
    entry->status = static_cast<int32_t>(ntohl(static_cast<uint32_t>(entry->status)));
}

/* A results request: the three index words. */
static inline void image_check_to_wire(ImgChkResultsEntry *record) {
    record->index = htonl(record->index);
    record->featureIndex = htonl(record->featureIndex);
    record->capIndex = htonl(record->capIndex);
}

/* A results reply: the three index words and capReq. */
static inline void image_check_from_wire(ImgChkResultsEntry *record) {
    record->index = ntohl(record->index);
    record->featureIndex = ntohl(record->featureIndex);
    record->capIndex = ntohl(record->capIndex);
    record->capReq = static_cast<int32_t>(ntohl(static_cast<uint32_t>(record->capReq)));
}

/* A summary request: the index. */
static inline void image_check_to_wire(ImgChkSummaryEntry *record) { record->index = htonl(record->index); }

/* A summary reply: every number word. */
static inline void image_check_from_wire(ImgChkSummaryEntry *record) {
    record->index = ntohl(record->index);
    record->status = static_cast<int32_t>(ntohl(static_cast<uint32_t>(record->status)));
    record->startedMsHigh = ntohl(record->startedMsHigh);
    record->startedMsLow = ntohl(record->startedMsLow);
    record->endedMsHigh = ntohl(record->endedMsHigh);
    record->endedMsLow = ntohl(record->endedMsLow);
    record->strictCount = ntohl(record->strictCount);
    record->looseCount = ntohl(record->looseCount);
}

#endif
