/*
 * Turns wire records into host-order requests and keys, and stored rows into wire replies. Each
 * encoder zeroes a local record, fills its numbers and passes its texts through put_text_field,
 * then returns the record by value. Nothing is shared between calls, so order does not matter. No
 * input is rejected here: overlong or unterminated text is shortened.
 */
#include "wire_codec.h"

#include <arpa/inet.h>

#include <cstring>

namespace imagecheckd {
namespace {

// Continuation bytes have the form 10xxxxxx, so 0xA9 matches while 0xC3 and ASCII do not. The cast
// keeps the mask independent of whether char is signed.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void put_text_field(char *field, size_t field_size, std::string_view text) {
    std::memset(field, 0, field_size);
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    size_t n = text.size();
    // For an 8-byte field, "abcdef" followed by the bytes C3 A9 has size 8, so n starts at 7.
    // text[7] is A9, a continuation byte, so n drops to 6 and the whole character is left out.
    if (n > field_size - 1) {
        n = field_size - 1;
        // Back off to the lead byte of the character that would be split;
        // at most 3 bytes, so text that is not UTF-8 loses no more.
        for (int i = 0; i < 3 && n > 0 && is_utf8_continuation(text[n]); ++i) --n;
        // Still on a continuation byte after backing off means the text is not UTF-8, so the plain
        // byte cut is restored.
        if (is_utf8_continuation(text[n])) n = field_size - 1;
    }
    std::memcpy(field, text.data(), n);
}

std::string_view get_text_field(const char *field, size_t field_size) {
    const void *nul = std::memchr(field, '\0', field_size);
    const size_t n = nul == nullptr ? field_size : static_cast<size_t>(static_cast<const char *>(nul) - field);
    return std::string_view(field, n);
}

OpRequest decode_op_request(const ImageCheckOpEntry &wire) {
    OpRequest req;
    req.index = ntohl(wire.index);
    // A path is cut by bytes: a shorter path names another file either way.
    std::string_view name = get_text_field(wire.imageName, sizeof wire.imageName);
    // Only a field with no NUL gets here; dropping its last byte leaves room for a terminator.
    if (name.size() > kMaxImageNameBytes) name = name.substr(0, kMaxImageNameBytes);
    req.image_name = std::string(name);
    req.entry_status = wire.entryStatus;  // host order on the wire
    return req;
}

ImageCheckOpEntry encode_op_reply(const OperationRow &row) {
    ImageCheckOpEntry wire;
    std::memset(&wire, 0, sizeof wire);
    wire.index = htonl(row.index);
    wire.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(row.status)));
    put_text_field(wire.imageName, sizeof wire.imageName, row.image_name);
    wire.entryStatus = row.entry_status;  // host order on the wire
    return wire;
}

ResultKey decode_results_key(const ImgChkResultsEntry &wire) {
    return ResultKey{ntohl(wire.index), ntohl(wire.featureIndex), ntohl(wire.capIndex)};
}

ImgChkResultsEntry encode_results_reply(const ResultRow &row) {
    ImgChkResultsEntry wire;
    std::memset(&wire, 0, sizeof wire);
    wire.index = htonl(row.key.index);
    wire.featureIndex = htonl(row.key.feature_index);
    wire.capIndex = htonl(row.key.cap_index);
    wire.capReq = static_cast<int32_t>(htonl(static_cast<uint32_t>(row.text.cap_req)));
    put_text_field(wire.featureName, sizeof wire.featureName, row.text.feature_name);
    put_text_field(wire.capText, sizeof wire.capText, row.text.cap_text);
    put_text_field(wire.descrText, sizeof wire.descrText, row.text.descr);
    put_text_field(wire.detailText, sizeof wire.detailText, row.text.detail);
    return wire;
}

uint32_t decode_summary_index(const ImgChkSummaryEntry &wire) {
    return ntohl(wire.index);
}

ImgChkSummaryEntry encode_summary_reply(const SummaryRow &row) {
    ImgChkSummaryEntry wire;
    std::memset(&wire, 0, sizeof wire);
    // Going through uint64_t makes the shift well defined for negative values too. 4294967301 ms
    // is sent as high 1 and low 5.
    const auto high = [](int64_t ms) { return htonl(static_cast<uint32_t>(static_cast<uint64_t>(ms) >> 32)); };
    const auto low = [](int64_t ms) { return htonl(static_cast<uint32_t>(static_cast<uint64_t>(ms))); };
    wire.index = htonl(row.index);
    wire.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(row.status)));
    wire.startedMsHigh = high(row.started_ms);
    wire.startedMsLow = low(row.started_ms);
    wire.endedMsHigh = high(row.finished_ms);
    wire.endedMsLow = low(row.finished_ms);
    wire.strictCount = htonl(row.strict_count);
    wire.looseCount = htonl(row.loose_count);
    put_text_field(wire.reason, sizeof wire.reason, row.failure);
    return wire;
}

}  // namespace imagecheckd
