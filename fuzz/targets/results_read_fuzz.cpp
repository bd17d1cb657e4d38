// Fuzz target: reads of the results table (get_vorlanImgChkResultsTable)
// with arbitrary request OIDs, exact and next reads, every column and one
// the table does not serve, arbitrary replies of the channel and arbitrary
// answers of the service-name lookup (module_fake_platform.cpp).
//
// Input: up to 64 reads, each: u8 choice (bit 0: exact; bits 1-3 % 5:
// column, 4 = a column the table does not serve), the request OID
// (module_request.h), then whatever the fakes read for their answers.
//
// Properties: at most one request per read, with the record length and the
// message type of the read; an answer only from a successful reply; the
// answer OID is column.index.featureIndex.capIndex; the value is readable
// for var_len bytes and var_len fits its field (255 for the short texts, 511
// for the joined description).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "image_check_mib.h"
#include "module_fake_platform.h"
#include "module_request.h"

namespace {

constexpr size_t kMaxReads = 64;
constexpr size_t kFirstResultsRow = 3;  // featureName; then capText, capReq, descr
constexpr size_t kCapReqRow = 5;
constexpr size_t kIndexArcs = 3;
constexpr u_char kUnservedMagic = 99;

u_char *read_column(struct variable &vp, std::vector<oid> &name, size_t *length, bool exact, size_t *var_len) {
    WriteMethod *write_method = nullptr;
    return get_vorlanImgChkResultsTable(&vp, name.data(), length, exact ? 1 : 0, var_len, &write_method);
}

// The reply record is module-static; one exact read answered with zeros
// puts it into the same state at the start of every input.
void reset_reply_record() {
    struct variable vp = fuzzmodule::agent_variable(kCapReqRow);
    std::vector<oid> name(MAX_OID_LEN, 0);
    std::copy(vp.name, vp.name + vp.namelen, name.begin());
    size_t length = vp.namelen + kIndexArcs;
    size_t var_len = 0;
    fuzzfake::push_fixed_reply(std::string(sizeof(ImgChkResultsEntry), '\0'));
    FUZZ_CHECK(read_column(vp, name, &length, true, &var_len) != nullptr, "a zero row answers");
}

void read_once(FuzzInput &in) {
    const uint8_t choice = in.u8();
    const bool exact = (choice & 1) != 0;
    const unsigned column = (choice >> 1) % 5;
    struct variable vp = fuzzmodule::agent_variable(kFirstResultsRow + (column == 4 ? 0 : column));
    if (column == 4) vp.magic = kUnservedMagic;

    const std::vector<oid> request = fuzzmodule::request_oid(in, vp);
    std::vector<oid> name(MAX_OID_LEN, 0);
    std::copy(request.begin(), request.end(), name.begin());
    size_t length = request.size();
    size_t var_len = 0xdead;

    fuzzfake::clear_calls();
    u_char *value = read_column(vp, name, &length, exact, &var_len);
    const std::vector<fuzzfake::ChannelCall> &calls = fuzzfake::channel_calls();

    FUZZ_CHECK(calls.size() <= 1, "one request per read at most");
    if (!calls.empty()) {
        const fuzzfake::ChannelCall &call = calls[0];
        FUZZ_CHECK(call.opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT, "results reads use request code 7978");
        FUZZ_CHECK(call.msg_type == (exact ? IMGCHK_MSG_GET : IMGCHK_MSG_GETNEXT), "message type follows the read");
        FUZZ_CHECK(call.length_in == sizeof(ImgChkResultsEntry), "the request is one whole record");
        FUZZ_CHECK(call.reply_wanted, "a read asks for a reply");
    }
    FUZZ_CHECK(length <= MAX_OID_LEN, "the answer OID fits the agent's buffer");
    if (value == nullptr) return;

    FUZZ_CHECK(column != 4, "a column the table does not serve answers nothing");
    FUZZ_CHECK(calls.size() == 1 && calls[0].result == 0 && calls[0].reply_length > 0,
               "an answer comes only from a successful reply with a record");
    FUZZ_CHECK(length == vp.namelen + kIndexArcs && fuzzmodule::starts_with_column(name.data(), length, vp),
               "the answer OID is column.index.featureIndex.capIndex");
    switch (vp.magic) {
    case IMGCHK_MAGIC_FEATURENAME:
    case IMGCHK_MAGIC_CAPTEXT:
        FUZZ_CHECK(var_len <= IMGCHK_TEXT_SIZE, "a short text fits its field");
        break;
    case IMGCHK_MAGIC_CAPREQ:
        FUZZ_CHECK(var_len == sizeof(int32_t), "capReq answers 4 bytes");
        break;
    case IMGCHK_MAGIC_DESCR:
        FUZZ_CHECK(var_len < IMGCHK_DETAIL_SIZE, "the joined description keeps at most 511 bytes");
        break;
    default:
        FUZZ_CHECK(false, "only the table's columns answer");
    }
    const std::vector<u_char> copied(value, value + var_len);
    (void)copied;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    fuzzfake::use_script(nullptr);
    reset_reply_record();
    fuzzfake::use_script(&in);
    for (size_t i = 0; i < kMaxReads && !in.empty(); ++i) read_once(in);
    fuzzfake::use_script(nullptr);
    return 0;
}
