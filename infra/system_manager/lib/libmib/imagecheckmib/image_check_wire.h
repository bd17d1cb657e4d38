/*
 * Wire records of the image-check requests: the operation record and the
 * results record, byte for byte as they travel between the MIB module and the
 * check service over the request channel. Both sides include this header; it
 * is the contract between them.
 *
 * Byte order on the wire: in ImageCheckOpEntry, `index` and `status` travel in
 * network order and `entryStatus` in the sender's host order. In
 * ImgChkResultsEntry, the four number words travel in network order. In
 * ImgChkSummaryEntry, every number word travels in network order. Text
 * fields are NUL-terminated inside their area when the sender is well
 * behaved; readers never look past the area.
 */
#ifndef IMAGECHECK_WIRE_H
#define IMAGECHECK_WIRE_H

#include <stddef.h>
#include <stdint.h>

/* Request codes. */
#define MTS_OPC_CONFCHECK_IMAGE_CHECK 7977
#define MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT 7978
#define MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY 7979 /* GET and GETNEXT only */

/* Message types of the request codes. */
#define IMGCHK_MSG_GET 1
#define IMGCHK_MSG_GETNEXT 2
#define IMGCHK_MSG_ADD 3
#define IMGCHK_MSG_DELETE 4

#define IMGCHK_IMAGE_NAME_SIZE 255
#define IMGCHK_TEXT_SIZE 255
#define IMGCHK_DETAIL_SIZE 512

typedef struct ImageCheckOpEntry {
    uint32_t index;
    int32_t status;
    char imageName[IMGCHK_IMAGE_NAME_SIZE];
    uint8_t filler;
    int32_t entryStatus;
    uint8_t reserved[4];
} ImageCheckOpEntry;

typedef struct ImgChkResultsEntry {
    uint32_t index;
    uint32_t featureIndex;
    uint32_t capIndex;
    char featureName[IMGCHK_TEXT_SIZE];
    char capText[IMGCHK_TEXT_SIZE];
    uint8_t unused1[2];
    int32_t capReq;
    char descrText[IMGCHK_TEXT_SIZE];
    char detailText[IMGCHK_DETAIL_SIZE];
    uint8_t unused2[1];
} ImgChkResultsEntry;

/* The summary of one operation the service holds. Times are the service's
 * wall clock in milliseconds since 1970-01-01 00:00 UTC, each split into a
 * high and a low word so that the record has one layout on 32- and 64-bit
 * hosts; the end time is 0 while the check is in progress. The counts are
 * those of its findings that are strict and loose. reason: a failed check's
 * reason (the detail of its one finding, cut to the field), empty
 * otherwise. */
typedef struct ImgChkSummaryEntry {
    uint32_t index;
    int32_t status;
    uint32_t startedMsHigh;
    uint32_t startedMsLow;
    uint32_t endedMsHigh;
    uint32_t endedMsLow;
    uint32_t strictCount;
    uint32_t looseCount;
    char reason[IMGCHK_TEXT_SIZE];
    uint8_t unused[1];
} ImgChkSummaryEntry;

#ifdef __cplusplus
#define IMGCHK_STATIC_ASSERT static_assert
#else
#define IMGCHK_STATIC_ASSERT _Static_assert
#endif

IMGCHK_STATIC_ASSERT(sizeof(ImageCheckOpEntry) == 272, "operation record is 272 bytes");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, index) == 0, "index at 0");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, status) == 4, "status at 4");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, imageName) == 8, "imageName at 8");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, filler) == 263, "filler at 263");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, entryStatus) == 264, "entryStatus at 264");
IMGCHK_STATIC_ASSERT(offsetof(ImageCheckOpEntry, reserved) == 268, "reserved at 268");

IMGCHK_STATIC_ASSERT(sizeof(ImgChkResultsEntry) == 1296, "results record is 1296 bytes");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, index) == 0, "index at 0");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, featureIndex) == 4, "featureIndex at 4");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, capIndex) == 8, "capIndex at 8");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, featureName) == 12, "featureName at 12");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, capText) == 267, "capText at 267");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, unused1) == 522, "gap at 522");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, capReq) == 524, "capReq at 524");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, descrText) == 528, "descrText at 528");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, detailText) == 783, "detailText at 783");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkResultsEntry, unused2) == 1295, "last byte at 1295");

IMGCHK_STATIC_ASSERT(sizeof(ImgChkSummaryEntry) == 288, "summary record is 288 bytes");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, status) == 4, "status at 4");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, startedMsHigh) == 8, "start time at 8");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, endedMsHigh) == 16, "end time at 16");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, strictCount) == 24, "strictCount at 24");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, looseCount) == 28, "looseCount at 28");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, reason) == 32, "reason at 32");
IMGCHK_STATIC_ASSERT(offsetof(ImgChkSummaryEntry, unused) == 287, "last byte at 287");

#endif
