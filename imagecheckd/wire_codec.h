// Decoding of request records and encoding of reply records: the one place
// where the service converts between wire order and host order, and where
// texts are cut into their fixed fields.
//
// Operation record: `index` and `status` travel in network order,
// `entryStatus` in host order. Results record: index, featureIndex, capIndex
// and capReq travel in network order. Summary record: every number word
// travels in network order, each time as its high and low 32-bit words. A text written into a field is cut at
// its first NUL and to the field's size less one, backed off to a UTF-8
// character boundary so that no character is split, and NUL-terminated; every
// byte after it, and every byte of a reply that no field names, is zero.
// A text read from a request field stops at the field's end even when no NUL
// is there. Pure functions, callable from any thread.
#ifndef IMAGECHECKD_WIRE_CODEC_H
#define IMAGECHECKD_WIRE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image_check_wire.h"
#include "operation_store.h"

namespace imagecheckd {

// Longest image name the service keeps, in bytes (the field less its NUL).
constexpr size_t kMaxImageNameBytes = IMGCHK_IMAGE_NAME_SIZE - 1;

struct OpRequest {
    uint32_t index = 0;  // host order
    std::string image_name;  // at most kMaxImageNameBytes, no NUL
    int32_t entry_status = 0;
};

OpRequest decode_op_request(const ImageCheckOpEntry &wire);
ImageCheckOpEntry encode_op_reply(const OperationRow &row);

ResultKey decode_results_key(const ImgChkResultsEntry &wire);
ImgChkResultsEntry encode_results_reply(const ResultRow &row);

// A summary request names only its index; the rest of it is not read.
uint32_t decode_summary_index(const ImgChkSummaryEntry &wire);
ImgChkSummaryEntry encode_summary_reply(const SummaryRow &row);

// Writes `text` into a field of `field_size` bytes as described above.
// Precondition: field_size >= 1.
void put_text_field(char *field, size_t field_size, std::string_view text);

// The text of a field: up to its first NUL, or the whole field without one.
std::string_view get_text_field(const char *field, size_t field_size);

}  // namespace imagecheckd

#endif
