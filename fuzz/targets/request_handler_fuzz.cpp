// Fuzz target: imagecheckd's request handling (handle_request) over a real
// operation store, in arbitrary sequences of requests (any request code,
// message type, length and record), interleaved with checks taken from the
// queue and outcomes published for them (any status, findings in any order
// with repeated keys and texts of any bytes and length), as the check
// workers would.
//
// A small model beside the store (held operations, their queue, published
// findings, their counts and reasons) says what every request must answer; each reply is compared with
// it. The store is small (4 operations, 8 findings each) so that its bounds
// are reached.
//
// Input: up to 128 steps, each u8 kind % 8: 0-4 a request, 5 take the oldest
// queued check, 6-7 publish an outcome for one of the checks taken.
//   request  u8 code (% 4; 0: 7977; 1: 7978; 2: a u32; 3: 7979), u8 message
//            type (% 8; 6, 7: a u32), u8 length (0-5: the code's record; 6:
//            u16 bytes as given; 7: no payload), then the record: 7977
//            index, u32 status, u8 name length and the name, u32
//            entryStatus; 7978 three indexes; 7979 an index and a u8 that
//            fills the rest of the record (which the service does not
//            read). An index is u8 % 8: 0-5 one of {0, 1, 2, 3, 2^31,
//            2^32-1}, 6 a u8, 7 a u32.
//   publish  u8 which check, u8 status % 6, the failure text, u8 count % 12
//            of findings, each two indexes, u8 capReq % 5, u8 kind % 4 and
//            two texts (feature and capability name). A text is u16 % 600
//            bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "finding_text.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "image_check_wire.h"
#include "imagecheckd_result.h"
#include "operation_store.h"
#include "request_handler.h"

using namespace imagecheckd;

namespace {

constexpr size_t kMaxSteps = 128;
constexpr StoreLimits kLimits{4, 8};
constexpr uint32_t kIndexes[] = {0, 1, 2, 3, 0x80000000u, 0xffffffffu};
constexpr size_t kMaxTaken = 8;
constexpr size_t kMaxTextBytes = 600;
constexpr int32_t kRowStatusActive = 1;

uint32_t read_index(FuzzInput &in) {
    const uint8_t choice = in.u8() % 8;
    return choice < 6 ? kIndexes[choice] : choice == 6 ? in.u8() : in.u32();
}

struct HeldOperation {
    std::string image_name;
    int32_t entry_status = 0;
    int32_t status = static_cast<int32_t>(CheckStatus::InProgress);
    uint64_t epoch = 0;  // which ADD made it
    uint32_t strict_count = 0;
    uint32_t loose_count = 0;
    std::string reason;      // a failed check's, as the outcome gave it
    int64_t started_ms = 0;  // as the first summary read answered it (0: not read yet)
    int64_t ended_ms = 0;    // likewise, once its outcome is published
};

struct TakenCheck {
    CheckJob job;
    uint64_t epoch = 0;
};

struct Model {
    std::map<uint32_t, HeldOperation> held;
    std::map<uint64_t, uint32_t> queued;  // epoch -> index, oldest first
    std::map<ResultKey, FindingText> results;  // as a read must answer them
    std::vector<TakenCheck> taken;
    uint64_t next_epoch = 1;

    void drop_results(uint32_t index) {
        results.erase(results.lower_bound({index, 0, 0}), results.upper_bound({index, UINT32_MAX, UINT32_MAX}));
    }
};

// The name the service keeps of a request's field: up to its NUL, at most
// 254 bytes.
std::string kept_name(const char *field) {
    const size_t n = strnlen(field, IMGCHK_IMAGE_NAME_SIZE);
    return std::string(field, n < IMGCHK_IMAGE_NAME_SIZE - 1 ? n : IMGCHK_IMAGE_NAME_SIZE - 1);
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// A text field of a reply made from `source`: NUL-terminated with zeros after
// it; the source cut at its first NUL, whole when it fits, otherwise cut
// short of the field by less than one UTF-8 character and, for valid UTF-8,
// between characters.
void check_text_field(const char *field, size_t size, std::string_view source, const char *what) {
    const size_t length = strnlen(field, size);
    FUZZ_CHECK(length < size, what);
    FUZZ_CHECK(all_zero(field + length, size - length), what);
    const size_t nul = source.find('\0');
    if (nul != std::string_view::npos) source = source.substr(0, nul);
    const std::string_view text(field, length);
    FUZZ_CHECK(source.substr(0, length) == text, what);
    if (source.size() <= size - 1) {
        FUZZ_CHECK(length == source.size(), what);
    } else {
        FUZZ_CHECK(size - 1 - length <= 3, what);
        if (is_valid_utf8(source)) FUZZ_CHECK(is_valid_utf8(text), what);
    }
}

void check_op_reply(const Reply &reply, uint32_t index, const HeldOperation &op) {
    FUZZ_CHECK(reply.payload.size() == sizeof(ImageCheckOpEntry), "an operation read answers one whole record");
    ImageCheckOpEntry r;
    std::memcpy(&r, reply.payload.data(), sizeof(r));
    FUZZ_CHECK(ntohl(r.index) == index, "the operation answered is the one asked for");
    FUZZ_CHECK(static_cast<int32_t>(ntohl(static_cast<uint32_t>(r.status))) == op.status,
               "status in network order, as last published");
    FUZZ_CHECK(r.entryStatus == op.entry_status, "entryStatus reads active");
    check_text_field(r.imageName, sizeof(r.imageName), op.image_name, "image name as the ADD sent it");
    FUZZ_CHECK(r.filler == 0 && all_zero(r.reserved, sizeof(r.reserved)), "filler and reserved are zero");
}

void check_results_reply(const Reply &reply, const ResultKey &key, const FindingText &f) {
    FUZZ_CHECK(reply.payload.size() == sizeof(ImgChkResultsEntry), "a results read answers one whole record");
    ImgChkResultsEntry r;
    std::memcpy(&r, reply.payload.data(), sizeof(r));
    FUZZ_CHECK(ntohl(r.index) == key.index && ntohl(r.featureIndex) == key.feature_index &&
                   ntohl(r.capIndex) == key.cap_index,
               "the finding answered is the one the model expects");
    FUZZ_CHECK(static_cast<int32_t>(ntohl(static_cast<uint32_t>(r.capReq))) == static_cast<int32_t>(f.cap_req),
               "capReq in network order");
    check_text_field(r.featureName, sizeof(r.featureName), f.feature_name, "featureName");
    check_text_field(r.capText, sizeof(r.capText), f.cap_text, "capText");
    check_text_field(r.descrText, sizeof(r.descrText), f.descr, "descrText");
    check_text_field(r.detailText, sizeof(r.detailText), f.detail, "detailText");
    FUZZ_CHECK(all_zero(r.unused1, sizeof(r.unused1)) && all_zero(r.unused2, sizeof(r.unused2)),
               "bytes no field names are zero");
}

int64_t ms_of(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((static_cast<uint64_t>(ntohl(high)) << 32) | ntohl(low));
}

void check_summary_reply(const Reply &reply, uint32_t index, HeldOperation &op) {
    FUZZ_CHECK(reply.payload.size() == sizeof(ImgChkSummaryEntry), "a summary read answers one whole record");
    ImgChkSummaryEntry r;
    std::memcpy(&r, reply.payload.data(), sizeof(r));
    FUZZ_CHECK(ntohl(r.index) == index, "the summary answered is the one asked for");
    FUZZ_CHECK(static_cast<int32_t>(ntohl(static_cast<uint32_t>(r.status))) == op.status,
               "summary status in network order, as last published");
    FUZZ_CHECK(ntohl(r.strictCount) == op.strict_count && ntohl(r.looseCount) == op.loose_count,
               "counts of the strict and loose findings held; none for a failed check");
    check_text_field(r.reason, sizeof(r.reason), op.reason, "reason of a failed check, empty otherwise");
    FUZZ_CHECK(r.unused[0] == 0, "the last byte is zero");
    const int64_t started = ms_of(r.startedMsHigh, r.startedMsLow);
    const int64_t ended = ms_of(r.endedMsHigh, r.endedMsLow);
    FUZZ_CHECK(started > 0, "every operation the service added has a start time");
    FUZZ_CHECK(op.started_ms == 0 || started == op.started_ms, "the start time does not change");
    op.started_ms = started;
    const bool in_progress = op.status == static_cast<int32_t>(CheckStatus::InProgress) && op.ended_ms == 0;
    if (in_progress) {
        FUZZ_CHECK(ended == 0, "no end time while the check is in progress");
        return;
    }
    FUZZ_CHECK(ended > 0, "a published outcome has an end time");
    FUZZ_CHECK(op.ended_ms <= 0 || ended == op.ended_ms, "the end time changes only with a new outcome");
    op.ended_ms = ended;
}

void summary_request(OperationStore &store, Model &m, uint32_t msg_type, const ImgChkSummaryEntry &wire) {
    const Reply reply = handle_request(store, MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY, msg_type, &wire, sizeof(wire));
    const uint32_t index = ntohl(wire.index);
    const auto it = msg_type == IMGCHK_MSG_GET ? m.held.find(index) : m.held.upper_bound(index);
    if (it == m.held.end()) {
        FUZZ_CHECK(reply.result == IMGCHKD_ERR_NOT_FOUND && reply.payload.empty(), "no such summary");
        return;
    }
    FUZZ_CHECK(reply.result == IMGCHKD_OK, "every held operation has a summary");
    check_summary_reply(reply, it->first, it->second);
}

void operation_request(OperationStore &store, Model &m, uint32_t msg_type, const ImageCheckOpEntry &wire) {
    const Reply reply = handle_request(store, MTS_OPC_CONFCHECK_IMAGE_CHECK, msg_type, &wire, sizeof(wire));
    const uint32_t index = ntohl(wire.index);
    switch (msg_type) {
    case IMGCHK_MSG_GET:
    case IMGCHK_MSG_GETNEXT: {
        const auto it = msg_type == IMGCHK_MSG_GET ? m.held.find(index) : m.held.upper_bound(index);
        if (it == m.held.end()) {
            FUZZ_CHECK(reply.result == IMGCHKD_ERR_NOT_FOUND && reply.payload.empty(), "no such operation");
        } else {
            FUZZ_CHECK(reply.result == IMGCHKD_OK, "a held operation is found");
            check_op_reply(reply, it->first, it->second);
        }
        return;
    }
    case IMGCHK_MSG_ADD: {
        uint32_t expected = IMGCHKD_OK;
        if (index == 0) expected = IMGCHKD_ERR_BAD_INDEX;
        else if (m.held.count(index) != 0) expected = IMGCHKD_ERR_EXISTS;
        else if (m.held.size() >= kLimits.max_operations) expected = IMGCHKD_ERR_FULL;
        FUZZ_CHECK(reply.result == expected && reply.payload.empty(), "ADD answers as the model says");
        if (expected == IMGCHKD_OK) {
            HeldOperation op;
            op.image_name = kept_name(wire.imageName);
            op.entry_status = kRowStatusActive;  // a held operation is an activated row
            op.epoch = m.next_epoch++;
            m.queued.emplace(op.epoch, index);
            m.held.emplace(index, op);
        }
        return;
    }
    default: {  // DELETE
        const auto it = m.held.find(index);
        FUZZ_CHECK(reply.result == (it != m.held.end() ? IMGCHKD_OK : IMGCHKD_ERR_NOT_FOUND) && reply.payload.empty(),
                   "DELETE answers as the model says");
        if (it != m.held.end()) {
            m.queued.erase(it->second.epoch);
            m.held.erase(it);
            m.drop_results(index);
        }
        return;
    }
    }
}

void results_request(OperationStore &store, Model &m, uint32_t msg_type, const ImgChkResultsEntry &wire) {
    const Reply reply = handle_request(store, MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT, msg_type, &wire, sizeof(wire));
    const ResultKey key{ntohl(wire.index), ntohl(wire.featureIndex), ntohl(wire.capIndex)};
    const auto it = msg_type == IMGCHK_MSG_GET ? m.results.find(key) : m.results.upper_bound(key);
    if (it == m.results.end()) {
        FUZZ_CHECK(reply.result == IMGCHKD_ERR_NOT_FOUND && reply.payload.empty(), "no such finding");
        return;
    }
    FUZZ_CHECK(reply.result == IMGCHKD_OK, "a published finding is found");
    check_results_reply(reply, it->first, it->second);
}

void request(FuzzInput &in, OperationStore &store, Model &m) {
    const uint8_t code_choice = in.u8() % 4;
    const uint32_t opcode = code_choice == 1   ? MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT
                            : code_choice == 2 ? in.u32()
                            : code_choice == 3 ? MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY
                                               : MTS_OPC_CONFCHECK_IMAGE_CHECK;
    const uint8_t type_choice = in.u8() % 8;
    const uint32_t msg_type = type_choice < 6 ? type_choice : in.u32();
    const uint8_t length_choice = in.u8() % 8;
    const bool results = opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT;
    const bool operation = opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK;
    const bool summary = opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY;
    const size_t record = results   ? sizeof(ImgChkResultsEntry)
                          : summary ? sizeof(ImgChkSummaryEntry)
                                    : sizeof(ImageCheckOpEntry);
    const bool type_ok = results || summary ? (msg_type == IMGCHK_MSG_GET || msg_type == IMGCHK_MSG_GETNEXT)
                                            : (msg_type >= IMGCHK_MSG_GET && msg_type <= IMGCHK_MSG_DELETE);
    const bool served = results || operation || summary;

    std::string raw;
    if (length_choice >= 6) {
        // A payload of any length (none at all for 7).
        if (length_choice == 6) raw = in.padded(in.u16());
        if (raw.size() != record || !served) {
            const Reply reply =
                handle_request(store, opcode, msg_type, raw.empty() ? nullptr : raw.data(), raw.size());
            // Refusals come in the order code, message type, length.
            const uint32_t expected = !served    ? IMGCHKD_ERR_BAD_OPCODE
                                      : !type_ok ? IMGCHKD_ERR_BAD_MSG_TYPE
                                                 : IMGCHKD_ERR_BAD_LENGTH;
            FUZZ_CHECK(reply.result == expected && reply.payload.empty(), "refused in the order code, type, length");
            return;
        }
    }

    if (results) {
        ImgChkResultsEntry wire;
        std::memset(&wire, 0, sizeof(wire));
        if (!raw.empty()) {
            std::memcpy(&wire, raw.data(), sizeof(wire));
        } else {
            wire.index = htonl(read_index(in));
            wire.featureIndex = htonl(read_index(in));
            wire.capIndex = htonl(read_index(in));
        }
        if (!type_ok) {
            const Reply reply = handle_request(store, opcode, msg_type, &wire, sizeof(wire));
            FUZZ_CHECK(reply.result == IMGCHKD_ERR_BAD_MSG_TYPE && reply.payload.empty(),
                       "only reads are served on 7978");
            return;
        }
        results_request(store, m, msg_type, wire);
        return;
    }

    if (summary) {
        ImgChkSummaryEntry wire;
        if (!raw.empty()) {
            std::memcpy(&wire, raw.data(), sizeof(wire));
        } else {
            const uint32_t index = read_index(in);
            std::memset(&wire, in.u8(), sizeof(wire));
            wire.index = htonl(index);
        }
        if (!type_ok) {
            const Reply reply = handle_request(store, opcode, msg_type, &wire, sizeof(wire));
            FUZZ_CHECK(reply.result == IMGCHKD_ERR_BAD_MSG_TYPE && reply.payload.empty(),
                       "only reads are served on 7979");
            return;
        }
        summary_request(store, m, msg_type, wire);
        return;
    }

    ImageCheckOpEntry wire;
    std::memset(&wire, 0, sizeof(wire));
    if (!raw.empty()) {
        std::memcpy(&wire, raw.data(), sizeof(wire));
    } else {
        wire.index = htonl(read_index(in));
        wire.status = static_cast<int32_t>(in.u32());
        const std::string name = in.padded(in.u8());
        std::memcpy(wire.imageName, name.data(), name.size());
        wire.entryStatus = static_cast<int32_t>(in.u32());
    }
    if (!operation || !type_ok) {
        const Reply reply = handle_request(store, opcode, msg_type, &wire, sizeof(wire));
        FUZZ_CHECK(reply.result == (operation ? IMGCHKD_ERR_BAD_MSG_TYPE : IMGCHKD_ERR_BAD_OPCODE) &&
                       reply.payload.empty(),
                   "refused in the order code, message type");
        return;
    }
    operation_request(store, m, msg_type, wire);
}

void take_check(OperationStore &store, Model &m) {
    CheckJob job;
    const bool took = store_take_check(store, false, &job);
    FUZZ_CHECK(took == !m.queued.empty(), "a check is queued for every ADD not yet taken or deleted");
    if (!took) return;
    const auto oldest = m.queued.begin();
    FUZZ_CHECK(job.index == oldest->second, "checks are taken oldest first");
    FUZZ_CHECK(job.image_path == m.held.at(job.index).image_name, "a check names the operation's image");
    if (m.taken.size() >= kMaxTaken) m.taken.erase(m.taken.begin());
    m.taken.push_back({job, oldest->first});
    m.queued.erase(oldest);
}

std::string text(FuzzInput &in) { return std::string(in.bytes(in.u16() % kMaxTextBytes)); }

void publish(FuzzInput &in, OperationStore &store, Model &m) {
    if (m.taken.empty()) return;
    const TakenCheck taken = m.taken[in.u8() % m.taken.size()];
    CheckOutcome outcome;
    outcome.status = static_cast<CheckStatus>(in.u8() % 6);
    outcome.failure = text(in);
    const size_t count = in.u8() % 12;
    std::vector<std::string> names;  // the findings' names are views of these
    names.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        Finding f;
        f.feature_index = read_index(in);
        f.cap_index = read_index(in);
        f.cap_req = static_cast<CapRequirement>(in.u8() % 5);
        f.kind = static_cast<FindingKind>(in.u8() % 4);
        f.feature_name = names.emplace_back(text(in));
        f.cap_name = names.emplace_back(text(in));
        outcome.findings.push_back(f);
    }
    const CheckOutcome sent = outcome;
    const bool published = store_publish(store, taken.job, std::move(outcome)).published;

    const auto held = m.held.find(taken.job.index);
    const bool current = held != m.held.end() && held->second.epoch == taken.epoch;
    FUZZ_CHECK(published == current, "an outcome lands only on the operation its check was started for");
    if (!published) return;
    HeldOperation &op = held->second;
    op.status = static_cast<int32_t>(sent.status);
    op.ended_ms = -1;  // a new outcome: its end time is read anew
    m.drop_results(taken.job.index);
    // The store keeps the first finding of each key, in key order, and at
    // most max_findings of them.
    std::map<ResultKey, FindingText> kept;
    for (const Finding &f : sent.findings) {
        kept.emplace(ResultKey{taken.job.index, f.feature_index, f.cap_index}, finding_text(f, sent.failure));
    }
    size_t n = 0;
    const bool failed = sent.status == CheckStatus::Failed;
    op.strict_count = 0;
    op.loose_count = 0;
    op.reason = failed ? sent.failure : std::string();
    for (const auto &entry : kept) {
        if (n++ == kLimits.max_findings) break;
        m.results.insert(entry);
        if (!failed && entry.second.cap_req == CapRequirement::Strict) ++op.strict_count;
        if (!failed && entry.second.cap_req == CapRequirement::Loose) ++op.loose_count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    OperationStore store(kLimits);
    Model model;
    for (size_t i = 0; i < kMaxSteps && !in.empty(); ++i) {
        const uint8_t kind = in.u8() % 8;
        if (kind <= 4) request(in, store, model);
        else if (kind == 5) take_check(store, model);
        else publish(in, store, model);
    }
    FUZZ_CHECK(store_operation_count(store) <= kLimits.max_operations, "the store holds at most max_operations");
    return 0;
}
