// Builders of request records and readers of reply records for the tests,
// written against the wire layout directly (byte order by hand), so that a
// byte-order slip in the service's codec is not mirrored here.
#ifndef IMAGECHECKD_TESTS_WIRE_TEST_UTIL_H
#define IMAGECHECKD_TESTS_WIRE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image_check_wire.h"

namespace wire_test {

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t get_host32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// An operation request: index in network order, entryStatus in host order;
// `name` is copied as raw bytes (it may fill the field with no NUL).
inline std::vector<uint8_t> op_request(uint32_t index, const std::string &name = "", int32_t entry_status = 4,
                                       uint32_t status_field = 0) {
    std::vector<uint8_t> b(sizeof(ImageCheckOpEntry), 0);
    put_be32(&b[offsetof(ImageCheckOpEntry, index)], index);
    std::memcpy(&b[offsetof(ImageCheckOpEntry, status)], &status_field, 4);
    std::memcpy(&b[offsetof(ImageCheckOpEntry, imageName)], name.data(),
                name.size() < IMGCHK_IMAGE_NAME_SIZE ? name.size() : IMGCHK_IMAGE_NAME_SIZE);
    std::memcpy(&b[offsetof(ImageCheckOpEntry, entryStatus)], &entry_status, 4);
    return b;
}

inline std::vector<uint8_t> results_request(uint32_t index, uint32_t feature, uint32_t cap) {
    std::vector<uint8_t> b(sizeof(ImgChkResultsEntry), 0);
    put_be32(&b[offsetof(ImgChkResultsEntry, index)], index);
    put_be32(&b[offsetof(ImgChkResultsEntry, featureIndex)], feature);
    put_be32(&b[offsetof(ImgChkResultsEntry, capIndex)], cap);
    return b;
}

// A summary request: the index in network order; `fill` goes into every
// other byte (which the service does not read).
inline std::vector<uint8_t> summary_request(uint32_t index, uint8_t fill = 0) {
    std::vector<uint8_t> b(sizeof(ImgChkSummaryEntry), fill);
    put_be32(&b[offsetof(ImgChkSummaryEntry, index)], index);
    return b;
}

struct SummaryReply {
    uint32_t index;
    uint32_t status;
    uint64_t started_ms;
    uint64_t ended_ms;
    uint32_t strict_count;
    uint32_t loose_count;
    std::string reason;
};

inline SummaryReply read_summary_reply(const uint8_t *p) {
    const auto ms = [&](size_t high) { return (uint64_t{get_be32(p + high)} << 32) | get_be32(p + high + 4); };
    const char *reason = reinterpret_cast<const char *>(p + offsetof(ImgChkSummaryEntry, reason));
    return SummaryReply{get_be32(p + offsetof(ImgChkSummaryEntry, index)),
                        get_be32(p + offsetof(ImgChkSummaryEntry, status)),
                        ms(offsetof(ImgChkSummaryEntry, startedMsHigh)),
                        ms(offsetof(ImgChkSummaryEntry, endedMsHigh)),
                        get_be32(p + offsetof(ImgChkSummaryEntry, strictCount)),
                        get_be32(p + offsetof(ImgChkSummaryEntry, looseCount)),
                        std::string(reason, strnlen(reason, IMGCHK_TEXT_SIZE))};
}

struct OpReply {
    uint32_t index;
    uint32_t status;
    std::string image_name;  // up to the NUL, never past the field
    int32_t entry_status;
};

inline OpReply read_op_reply(const uint8_t *p) {
    const char *name = reinterpret_cast<const char *>(p + offsetof(ImageCheckOpEntry, imageName));
    return OpReply{get_be32(p + offsetof(ImageCheckOpEntry, index)), get_be32(p + offsetof(ImageCheckOpEntry, status)),
                   std::string(name, strnlen(name, IMGCHK_IMAGE_NAME_SIZE)),
                   static_cast<int32_t>(get_host32(p + offsetof(ImageCheckOpEntry, entryStatus)))};
}

struct ResultsKey {
    uint32_t index, feature, cap;
    bool operator==(const ResultsKey &) const = default;
};

inline ResultsKey read_results_key(const uint8_t *p) {
    return ResultsKey{get_be32(p + offsetof(ImgChkResultsEntry, index)),
                      get_be32(p + offsetof(ImgChkResultsEntry, featureIndex)),
                      get_be32(p + offsetof(ImgChkResultsEntry, capIndex))};
}

inline std::string read_text(const uint8_t *p, size_t offset, size_t size) {
    const char *s = reinterpret_cast<const char *>(p + offset);
    return std::string(s, strnlen(s, size));
}

}  // namespace wire_test

#endif
