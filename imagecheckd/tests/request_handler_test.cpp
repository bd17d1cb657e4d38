// The service's answers to the module's requests, as bytes in and bytes
// out: request checks, the read orders of both tables, ADD and DELETE rules,
// and the texts of the results record.
#include "request_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagecheckd_result.h"
#include "wire_codec.h"
#include "wire_test_util.h"

namespace imagecheckd {
namespace {

using wire_test::op_request;
using wire_test::read_op_reply;
using wire_test::read_results_key;
using wire_test::read_summary_reply;
using wire_test::read_text;
using wire_test::results_request;
using wire_test::ResultsKey;
using wire_test::summary_request;

// The three opcodes under test, each with its own record: operations, result rows and
// per-operation summaries. The lengths the handler accepts differ too: 272, 1296 and 288 bytes, as
// the bad-request table below shows from both sides of each.
constexpr uint32_t kOp = MTS_OPC_CONFCHECK_IMAGE_CHECK;
constexpr uint32_t kResults = MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT;
constexpr uint32_t kSummary = MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY;

// Passes the vector's own size as the length and leaves the deadline argument at its default.
// Tests that need a length that disagrees with the buffer, a null payload or a passed deadline
// call handle_request directly instead.
Reply send(OperationStore &store, uint32_t opcode, uint32_t msg_type, const std::vector<uint8_t> &payload) {
    return handle_request(store, opcode, msg_type, payload.data(), payload.size());
}

// `cap` must outlive the store's publish (a literal).
Finding finding(uint32_t feature, uint32_t cap, std::string_view cap_name = "t") {
    Finding f;
    f.feature_index = feature;
    f.cap_index = cap;
    f.feature_name = "feature";
    f.cap_name = cap_name;
    // Strict is the default here because the summary counts strict and loose findings apart; a
    // test that wants a loose one overwrites cap_req on the returned value.
    f.cap_req = CapRequirement::Strict;
    return f;
}

// Runs the queued check of every operation as if a worker ended it with
// these findings (status Incompatible when there are any).
void finish_checks(OperationStore &store, const std::map<uint32_t, std::vector<Finding>> &by_index) {
    // Drains the queue in the test's own thread, so no worker is needed and the state is settled
    // when this returns. An operation missing from the map gets no findings and so ends
    // Compatible. Operations added afterwards are not covered; call it again for them.
    CheckJob job;
    // The loop ends when no job is left: with false as the second argument, the call returns false
    // on an empty queue, which other tests here also rely on to show that nothing was queued.
    while (store_take_check(store, false, &job)) {
        CheckOutcome outcome;
        auto it = by_index.find(job.index);
        if (it != by_index.end()) outcome.findings = it->second;
        outcome.status = outcome.findings.empty() ? CheckStatus::Compatible : CheckStatus::Incompatible;
        store_publish(store, job, outcome);
    }
}

// ---------------------------------------------------------------- bad requests

struct BadRequest {
    // Doubles as the failure message and, once cleaned up, as the test's name, so it has to stay
    // unique within the table.
    const char *what;
    uint32_t opcode;
    uint32_t msg_type;
    // The length told to the handler, not the size of the buffer behind it, which is 4096 bytes
    // for each case.
    size_t length;
    uint32_t result;
};

class BadRequestTest : public ::testing::TestWithParam<BadRequest> {};

// Operation 5 is added first so that there is something to lose. A refusal must carry an empty
// payload and leave the store exactly as it was.
TEST_P(BadRequestTest, IsRefusedWithoutPayloadAndChangesNothing) {
    const BadRequest &c = GetParam();
    OperationStore store(StoreLimits{});
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(5, "/img")).result, 0u);

    // A payload that would be a valid ADD of index 6 or DELETE of 5 if the
    // checks let it through; longer than any record so every length fits.
    std::vector<uint8_t> payload(4096, 0);
    auto add6 = op_request(6, "/other");
    std::copy(add6.begin(), add6.end(), payload.begin());
    auto key = results_request(5, 1, 1);
    // Overwrites the start of the ADD record with a key for operation 5, so that a results request
    // that slipped through as a DELETE would name an operation that exists.
    if (c.opcode == kResults) std::copy(key.begin(), key.end(), payload.begin());
    auto summary = summary_request(5);
    if (c.opcode == kSummary) std::copy(summary.begin(), summary.end(), payload.begin());

    // Called directly because c.length is deliberately not payload.size(). The buffer is larger
    // than the longest length in the table, 1297, so reading that many bytes stays within it.
    const Reply r = handle_request(store, c.opcode, c.msg_type, payload.data(), c.length);
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_TRUE(r.payload.empty()) << c.what;
    // A count of 1 alone could also mean that 5 was replaced by 6, so the lookup of 5 below is
    // needed as well; it returns 0 when the operation is found.
    EXPECT_EQ(store_operation_count(store), 1u) << c.what;
    OperationRow row;
    EXPECT_EQ(store_find_operation(store, 5, false, &row), 0u) << c.what;
}

// Lengths sit one byte either side of the right one, or are the right length of another table's
// record. The expected codes also fix the order of checks: "summary ADD 272" has both a wrong type
// and a wrong length and must answer BAD_MSG_TYPE, so the type is judged before the length. A new
// row that breaks two rules at once must follow that order.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRequestTest,
    ::testing::Values(
        BadRequest{"op msg_type 0", kOp, 0, 272, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"op msg_type 5", kOp, 5, 272, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"op msg_type max", kOp, 0xffffffffu, 272, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"op GET empty", kOp, IMGCHK_MSG_GET, 0, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"op GET 271", kOp, IMGCHK_MSG_GET, 271, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"op GET 273", kOp, IMGCHK_MSG_GET, 273, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"op ADD 271", kOp, IMGCHK_MSG_ADD, 271, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"op DELETE 1296", kOp, IMGCHK_MSG_DELETE, 1296, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"results GET 272", kResults, IMGCHK_MSG_GET, 272, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"results GETNEXT 1295", kResults, IMGCHK_MSG_GETNEXT, 1295, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"results GETNEXT 1297", kResults, IMGCHK_MSG_GETNEXT, 1297, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"results ADD", kResults, IMGCHK_MSG_ADD, 1296, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"results DELETE", kResults, IMGCHK_MSG_DELETE, 1296, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"results msg_type 0", kResults, 0, 1296, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"opcode 0", 0, IMGCHK_MSG_ADD, 272, IMGCHKD_ERR_BAD_OPCODE},
        BadRequest{"opcode 7976", 7976, IMGCHK_MSG_ADD, 272, IMGCHKD_ERR_BAD_OPCODE},
        BadRequest{"summary GET empty", kSummary, IMGCHK_MSG_GET, 0, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"summary GET 287", kSummary, IMGCHK_MSG_GET, 287, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"summary GET 289", kSummary, IMGCHK_MSG_GET, 289, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"summary GETNEXT 272", kSummary, IMGCHK_MSG_GETNEXT, 272, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"summary GETNEXT 1296", kSummary, IMGCHK_MSG_GETNEXT, 1296, IMGCHKD_ERR_BAD_LENGTH},
        BadRequest{"summary ADD", kSummary, IMGCHK_MSG_ADD, 288, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"summary DELETE", kSummary, IMGCHK_MSG_DELETE, 288, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"summary ADD 272", kSummary, IMGCHK_MSG_ADD, 272, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"summary msg_type 0", kSummary, 0, 288, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"summary msg_type 5", kSummary, 5, 288, IMGCHKD_ERR_BAD_MSG_TYPE},
        BadRequest{"opcode 7980", 7980, IMGCHK_MSG_GET, 288, IMGCHKD_ERR_BAD_OPCODE},
        BadRequest{"opcode max", 0xffffffffu, IMGCHK_MSG_DELETE, 272, IMGCHKD_ERR_BAD_OPCODE}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in parameterized test names, so
        // "op GET 271" becomes "op_GET_271". Two texts that differ only in punctuation would
        // collide after this.
        std::string name = info.param.what;
        for (char &ch : name) {
            // The cast matters: std::isalnum is undefined for a negative value other than EOF,
            // which a plain char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Each length is the right one for its opcode, so the null pointer is the only thing wrong. It is
// answered as a length error and must be caught before any byte is read.
TEST(BadRequest, NullPayloadIsRefused) {
    OperationStore store(StoreLimits{});
    EXPECT_EQ(handle_request(store, kOp, IMGCHK_MSG_ADD, nullptr, 272).result, IMGCHKD_ERR_BAD_LENGTH);
    EXPECT_EQ(handle_request(store, kResults, IMGCHK_MSG_GET, nullptr, 1296).result, IMGCHKD_ERR_BAD_LENGTH);
    EXPECT_EQ(handle_request(store, kSummary, IMGCHK_MSG_GET, nullptr, 288).result, IMGCHKD_ERR_BAD_LENGTH);
}

// ---------------------------------------------------------------- operation reads

class OperationReads : public ::testing::Test {
  protected:
    // The indexes go in out of order, so a read that followed insertion order would fail. Two of
    // them have the top bit set: compared as signed numbers, 0x80000000 and 0xffffffff would come
    // before 1. Each name contains its index, which lets a reply be matched to its row. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        for (uint32_t index : {0xffffffffu, 5u, 0x80000000u, 1u}) {
            ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(index, "/img/" + std::to_string(index), 1)).result,
                      0u);
        }
    }
    // GoogleTest builds a new fixture object for each test, so every test starts from its own
    // store with just the four operations above.
    OperationStore store{StoreLimits{}};
};

// Shared by the operation and the summary reads, which must walk the same indexes by the same
// rule.
struct ReadCase {
    uint32_t msg_type;
    uint32_t asked;
    uint32_t result;
    uint32_t found;  // when result is 0
};

// GET needs the exact index. GETNEXT answers the smallest index strictly greater than the one
// asked, which need not exist itself: asking 2 gives 5, just as asking 1 does. After 0xffffffff
// there is nothing, and the walk must not wrap round to 1.
TEST_F(OperationReads, ExactAndNextFollowUnsignedIndexOrder) {
    const ReadCase cases[] = {
        {IMGCHK_MSG_GET, 0, IMGCHKD_ERR_NOT_FOUND, 0},
        {IMGCHK_MSG_GET, 1, 0, 1},
        {IMGCHK_MSG_GET, 3, IMGCHKD_ERR_NOT_FOUND, 0},
        {IMGCHK_MSG_GET, 0x80000000u, 0, 0x80000000u},
        {IMGCHK_MSG_GET, 0xffffffffu, 0, 0xffffffffu},
        {IMGCHK_MSG_GETNEXT, 0, 0, 1},
        {IMGCHK_MSG_GETNEXT, 1, 0, 5},
        {IMGCHK_MSG_GETNEXT, 2, 0, 5},
        {IMGCHK_MSG_GETNEXT, 5, 0, 0x80000000u},
        {IMGCHK_MSG_GETNEXT, 0x7fffffffu, 0, 0x80000000u},
        {IMGCHK_MSG_GETNEXT, 0x80000000u, 0, 0xffffffffu},
        {IMGCHK_MSG_GETNEXT, 0xfffffffeu, 0, 0xffffffffu},
        {IMGCHK_MSG_GETNEXT, 0xffffffffu, IMGCHKD_ERR_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        const Reply r = send(store, kOp, c.msg_type, op_request(c.asked));
        SCOPED_TRACE("msg_type " + std::to_string(c.msg_type) + " index " + std::to_string(c.asked));
        // Fatal on purpose: the lines below read from the payload, which is empty when the request
        // was refused.
        ASSERT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.payload.empty());
            continue;
        }
        // The size is checked before the decoder reads through the raw pointer, so a short reply
        // ends the test rather than being read past its end.
        ASSERT_EQ(r.payload.size(), sizeof(ImageCheckOpEntry));
        EXPECT_EQ(read_op_reply(r.payload.data()).index, c.found);
        EXPECT_EQ(read_op_reply(r.payload.data()).image_name, "/img/" + std::to_string(c.found));
    }
}

// Looks at raw bytes because the decoder would hide a byte-order mistake that encoder and decoder
// shared. The index and the check status travel in network order, while entryStatus is in host
// order.
TEST_F(OperationReads, ReplyHoldsFieldsInTheirByteOrderAndZeroElsewhere) {
    const Reply r = send(store, kOp, IMGCHK_MSG_GET, op_request(5));
    ASSERT_EQ(r.result, 0u);
    const uint8_t *p = r.payload.data();
    const std::vector<uint8_t> index_bytes(p, p + 4), status_bytes(p + 4, p + 8);
    EXPECT_EQ(index_bytes, (std::vector<uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(status_bytes, (std::vector<uint8_t>{0, 0, 0, 1}));  // InProgress, network order
    EXPECT_EQ(read_op_reply(p).entry_status, 1);                  // active, host order
    // The name of operation 5 is "/img/5", 6 bytes, so the scan starts at its terminating NUL and
    // covers the rest of the field up to entryStatus.
    for (size_t i = offsetof(ImageCheckOpEntry, imageName) + 6; i < offsetof(ImageCheckOpEntry, entryStatus); ++i) {
        ASSERT_EQ(p[i], 0) << "byte " << i;
    }
    for (size_t i = offsetof(ImageCheckOpEntry, reserved); i < sizeof(ImageCheckOpEntry); ++i) EXPECT_EQ(p[i], 0);
}

// Feeds each answered index back as the next question, starting from 0, which is below every index
// that can be held.
TEST_F(OperationReads, WalkFromZeroVisitsEveryOperationOnceInOrder) {
    std::vector<uint32_t> seen;
    uint32_t at = 0;
    // The step limit only keeps a GETNEXT that repeats an index from looping forever. Four rows
    // need five requests, the last one answered with an error, so 10 leaves room to see extra
    // rows.
    for (int step = 0; step < 10; ++step) {
        const Reply r = send(store, kOp, IMGCHK_MSG_GETNEXT, op_request(at));
        if (r.result != 0) break;
        at = read_op_reply(r.payload.data()).index;
        seen.push_back(at);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 5, 0x80000000u, 0xffffffffu}));
}

TEST_F(OperationReads, StatusFollowsTheCheck) {
    // Only 5 is given a finding. Operation 1 is absent from the map, so the same call ends its
    // check as Compatible.
    finish_checks(store, {{5, {finding(1, 1)}}});
    EXPECT_EQ(read_op_reply(send(store, kOp, IMGCHK_MSG_GET, op_request(5)).payload.data()).status,
              static_cast<uint32_t>(CheckStatus::Incompatible));
    EXPECT_EQ(read_op_reply(send(store, kOp, IMGCHK_MSG_GET, op_request(1)).payload.data()).status,
              static_cast<uint32_t>(CheckStatus::Compatible));
}

// ---------------------------------------------------------------- ADD and DELETE

TEST(AddDelete, IndexZeroIsNeverHeld) {
    // Since GETNEXT answers only greater indexes and a walk starts by asking 0, an operation held
    // at 0 could never be reached by a walk. ADD therefore refuses it with a code of its own,
    // while reads and DELETE simply do not find it.
    OperationStore store(StoreLimits{});
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(0, "/img")).result, IMGCHKD_ERR_BAD_INDEX);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_GET, op_request(0)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_GETNEXT, op_request(0)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_DELETE, op_request(0)).result, IMGCHKD_ERR_NOT_FOUND);
    // The refused ADD must not leave a job behind either, or a worker would check an image that
    // belongs to no operation.
    CheckJob job;
    EXPECT_FALSE(store_take_check(store, false, &job));
}

// The check is taken from the queue only after the GET, so the ADD has been answered and its row
// is readable while the check has not even started.
TEST(AddDelete, AddAnswersAtOnceWithNoPayloadAndQueuesTheCheck) {
    OperationStore store(StoreLimits{});
    // The 4 is the entry status sent and 0x11223344 the check status. Neither may come back: the
    // row reads 1 (active) and InProgress, both set by the service.
    const Reply r = send(store, kOp, IMGCHK_MSG_ADD, op_request(7, "/images/a.img", 4, 0x11223344));
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.payload.empty());
    const auto row = read_op_reply(send(store, kOp, IMGCHK_MSG_GET, op_request(7)).payload.data());
    EXPECT_EQ(row.status, static_cast<uint32_t>(CheckStatus::InProgress));  // the status field sent is ignored
    EXPECT_EQ(row.image_name, "/images/a.img");
    EXPECT_EQ(row.entry_status, 1);  // active, whatever value activated it
    CheckJob job;
    // The job carries the index and path that were sent, which is what a worker needs to run the
    // check and publish under the right operation.
    ASSERT_TRUE(store_take_check(store, false, &job));
    EXPECT_EQ(job.index, 7u);
    EXPECT_EQ(job.image_path, "/images/a.img");
}

// The contract a withdrawing DELETE relies on: an ADD of a held index is
// refused and changes nothing, so an accepted ADD always made the operation.
TEST(AddDelete, AddOfAHeldIndexKeepsOperationAndFindings) {
    OperationStore store(StoreLimits{});
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(7, "/first", 4)).result, 0u);
    // The check is finished before the second ADD, so a replaced operation would give itself away:
    // its status would fall back to InProgress, finding 7.2.3 would be gone and the queue would
    // hold a new job.
    finish_checks(store, {{7, {finding(2, 3)}}});

    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(7, "/second", 1)).result, IMGCHKD_ERR_EXISTS);
    const auto row = read_op_reply(send(store, kOp, IMGCHK_MSG_GET, op_request(7)).payload.data());
    EXPECT_EQ(row.image_name, "/first");
    EXPECT_EQ(row.entry_status, 1);
    EXPECT_EQ(row.status, static_cast<uint32_t>(CheckStatus::Incompatible));
    EXPECT_EQ(send(store, kResults, IMGCHK_MSG_GET, results_request(7, 2, 3)).result, 0u);
    CheckJob job;
    EXPECT_FALSE(store_take_check(store, false, &job)) << "a refused ADD must not queue a check";
}

// The deadline of the request's frame reaches the commit: an ADD or DELETE
// whose deadline has passed changes nothing; reads still answer.
TEST(AddDelete, AChangeWhoseDeadlinePassedIsRefused) {
    OperationStore store(StoreLimits{});
    // One nanosecond before the current reading. The clock is monotonic, so this deadline has
    // passed by the time the handler compares it, with no sleep needed.
    const uint64_t past = store_monotonic_ns() - 1;
    const std::vector<uint8_t> add = op_request(7, "/a", 4);
    EXPECT_EQ(handle_request(store, kOp, IMGCHK_MSG_ADD, add.data(), add.size(), past).result, IMGCHKD_ERR_LATE);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_GET, op_request(7)).result, IMGCHKD_ERR_NOT_FOUND);
    // The same bytes without the late deadline are accepted, which shows that the deadline alone
    // caused the refusal above. It also supplies the operation for the DELETE below.
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, add).result, 0u);
    const std::vector<uint8_t> del = op_request(7);
    EXPECT_EQ(handle_request(store, kOp, IMGCHK_MSG_DELETE, del.data(), del.size(), past).result, IMGCHKD_ERR_LATE);
    // Proves two things at once: the late DELETE left operation 7 in place, and a read with the
    // same passed deadline is still answered.
    EXPECT_EQ(handle_request(store, kOp, IMGCHK_MSG_GET, del.data(), del.size(), past).result, 0u);
    EXPECT_STREQ(result_name(IMGCHKD_ERR_LATE), "the caller's deadline passed before it was committed");
}

// Operation 9 has a finding under the same feature and capability, 1.1, as operation 7. Deleting 7
// must remove rows by operation index and leave 9's row alone.
TEST(AddDelete, DeleteRemovesOperationAndFindingsAndFreesTheIndex) {
    OperationStore store(StoreLimits{});
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(7, "/a")).result, 0u);
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(9, "/b")).result, 0u);
    finish_checks(store, {{7, {finding(1, 1), finding(1, 2)}}, {9, {finding(1, 1)}}});

    const Reply r = send(store, kOp, IMGCHK_MSG_DELETE, op_request(7));
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_GET, op_request(7)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(send(store, kResults, IMGCHK_MSG_GET, results_request(7, 1, 1)).result, IMGCHKD_ERR_NOT_FOUND);
    // Asking for the first row of the whole table catches leftovers: if either row of 7 had
    // survived, 7.1.1 or 7.1.2 would be answered before 9.1.1.
    const Reply next = send(store, kResults, IMGCHK_MSG_GETNEXT, results_request(0, 0, 0));
    ASSERT_EQ(next.result, 0u);
    EXPECT_EQ(read_results_key(next.payload.data()), (ResultsKey{9, 1, 1}));

    // A second DELETE finds nothing, and the index can then be used again, for another image.
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_DELETE, op_request(7)).result, IMGCHKD_ERR_NOT_FOUND);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(7, "/again")).result, 0u);
}

TEST(AddDelete, AddBeyondTheLimitIsRefusedUntilOneIsDeleted) {
    // The first limit, 2, is the number of operations held at once and the one this test reaches.
    OperationStore store(StoreLimits{2, 10});
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(1)).result, 0u);
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(2)).result, 0u);
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(3)).result, IMGCHKD_ERR_FULL);
    // The store is full and index 1 is held, so both refusals would apply. EXISTS must win, which
    // tells the caller that the operation is there and not that room is lacking.
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(1)).result, IMGCHKD_ERR_EXISTS);
    ASSERT_EQ(send(store, kOp, IMGCHK_MSG_DELETE, op_request(1)).result, 0u);
    // The slot freed by deleting 1 can be used by a different index; the limit counts operations
    // and does not reserve places.
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(3)).result, 0u);
}

// Both texts are std::string so that a case can hold bytes after a NUL; the lengths are given
// explicitly where that matters.
struct NameCase {
    const char *what;
    std::string sent;  // raw bytes of the field (at most 255)
    std::string kept;
};

// The field holds 255 bytes including its NUL, so at most 254 bytes of name survive. A sender that
// fills it without a NUL loses the last byte: 255 'q' become 254. Anything after the first NUL is
// dropped.
TEST(AddDelete, ImageNameIsKeptWithinItsField) {
    const NameCase cases[] = {
        {"empty", "", ""},
        {"plain", "/flash/images/a.img", "/flash/images/a.img"},
        {"254 bytes", std::string(254, 'p'), std::string(254, 'p')},
        {"255 bytes and no NUL", std::string(255, 'q'), std::string(254, 'q')},
        {"bytes after the NUL", std::string("/a\0garbage", 10), "/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new store per case, because each one adds index 3 and a held index would be refused.
        OperationStore store(StoreLimits{});
        ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(3, c.sent)).result, 0u);
        const Reply r = send(store, kOp, IMGCHK_MSG_GET, op_request(3));
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(read_op_reply(r.payload.data()).image_name, c.kept);
        const size_t name_at = offsetof(ImageCheckOpEntry, imageName);
        EXPECT_EQ(r.payload[name_at + c.kept.size()], 0) << "NUL-terminated inside the field";
        // Zeros are required up to the end of the field, so "garbage" sent after the NUL of "/a"
        // must not be echoed back.
        for (size_t i = name_at + c.kept.size(); i < name_at + IMGCHK_IMAGE_NAME_SIZE; ++i) {
            ASSERT_EQ(r.payload[i], 0) << "byte " << i;
        }
        CheckJob job;
        ASSERT_TRUE(store_take_check(store, false, &job));
        // The worker must open the same path the table shows; a cut made only in the reply would
        // leave the two different.
        EXPECT_EQ(job.image_path, c.kept);
    }
}

// ---------------------------------------------------------------- results reads

class ResultsReads : public ::testing::Test {
  protected:
    // Leaves six rows under operations 1, 3 and 0xffffffff, with two gaps of different kinds
    // between them: an operation still in progress and one that ended without findings.
    void SetUp() override {
        for (uint32_t index : {1u, 2u, 3u, 4u, 0xffffffffu}) {
            ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(index)).result, 0u);
        }
        // 2 stays in progress (no outcome yet), 4 ends with no findings.
        CheckJob job;
        // All jobs are taken first and kept, so outcomes can be published by index whatever order
        // the queue gave them in. The job of operation 2 is taken but never published, which is
        // what keeps it in progress.
        std::vector<CheckJob> jobs;
        while (store_take_check(store, false, &job)) jobs.push_back(job);
        auto publish = [&](uint32_t index, std::vector<Finding> findings) {
            for (const auto &j : jobs) {
                if (j.index == index) store_publish(store, j, CheckOutcome{CheckStatus::Incompatible, findings, {}});
            }
        };
        publish(1, {finding(1, 1), finding(1, 2), finding(2, 1)});
        publish(3, {finding(1, 1)});
        publish(4, {});
        // Uses the largest possible key, so that the reads can be tested at the very end of the
        // key range.
        publish(0xffffffffu, {finding(1, 1), finding(0xffffffffu, 0xffffffffu)});
    }
    OperationStore store{StoreLimits{}};
};

// expected is compared only when found is true.
struct KeyCase {
    ResultsKey asked;
    bool found;
    ResultsKey expected;
};

// Keys compare by index, then feature, then capability, each unsigned. The asked key need not
// exist: {1,1,M} has no greater capability under 1.1, so the answer moves on to {1,2,1}, and
// {1,M,M} moves on to the next operation with rows. The cases with M catch a search that adds 1 to
// a part and overflows to 0.
TEST_F(ResultsReads, NextGivesTheSmallestGreaterKey) {
    constexpr uint32_t M = 0xffffffffu;
    const KeyCase cases[] = {
        {{0, 0, 0}, true, {1, 1, 1}},
        {{1, 0, 0}, true, {1, 1, 1}},
        {{1, 1, 0}, true, {1, 1, 1}},
        {{1, 1, 1}, true, {1, 1, 2}},
        {{1, 1, 2}, true, {1, 2, 1}},
        {{1, 1, M}, true, {1, 2, 1}},
        {{1, 2, 1}, true, {3, 1, 1}},  // 2 is in progress and has no rows
        {{1, M, M}, true, {3, 1, 1}},
        {{2, 0, 0}, true, {3, 1, 1}},
        {{3, 1, 1}, true, {M, 1, 1}},  // 4 ended with no findings
        {{0x80000000u, 0, 0}, true, {M, 1, 1}},
        {{M, 0, 0}, true, {M, 1, 1}},
        {{M, 1, 1}, true, {M, M, M}},
        {{M, M, M - 1}, true, {M, M, M}},
        {{M, M, M}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.asked.index) + "." + std::to_string(c.asked.feature) + "." +
                     std::to_string(c.asked.cap));
        const Reply r = send(store, kResults, IMGCHK_MSG_GETNEXT,
                             results_request(c.asked.index, c.asked.feature, c.asked.cap));
        if (!c.found) {
            EXPECT_EQ(r.result, IMGCHKD_ERR_NOT_FOUND);
            EXPECT_TRUE(r.payload.empty());
            continue;
        }
        ASSERT_EQ(r.result, 0u);
        ASSERT_EQ(r.payload.size(), sizeof(ImgChkResultsEntry));
        EXPECT_EQ(read_results_key(r.payload.data()), c.expected);
    }
}

// Zero is no wildcard in a GET: {1,1,0} is not found although {1,1,1} exists. A check in progress
// (2), one without findings (4) and an index never added (5) all give the same NOT_FOUND, so this
// table alone cannot tell them apart.
TEST_F(ResultsReads, ExactNeedsTheWholeKey) {
    constexpr uint32_t M = 0xffffffffu;
    const KeyCase cases[] = {
        {{1, 1, 1}, true, {1, 1, 1}}, {{1, 2, 1}, true, {1, 2, 1}}, {{3, 1, 1}, true, {3, 1, 1}},
        {{M, M, M}, true, {M, M, M}}, {{0, 0, 0}, false, {}},       {{1, 1, 0}, false, {}},
        {{1, 0, 1}, false, {}},       {{1, 3, 1}, false, {}},       {{2, 1, 1}, false, {}},
        {{4, 1, 1}, false, {}},       {{5, 1, 1}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.asked.index) + "." + std::to_string(c.asked.feature) + "." +
                     std::to_string(c.asked.cap));
        const Reply r = send(store, kResults, IMGCHK_MSG_GET,
                             results_request(c.asked.index, c.asked.feature, c.asked.cap));
        if (!c.found) {
            EXPECT_EQ(r.result, IMGCHKD_ERR_NOT_FOUND);
            EXPECT_TRUE(r.payload.empty());
            continue;
        }
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(read_results_key(r.payload.data()), c.expected);
    }
}

// All three parts of each answered key go into the next request; passing on only part of it would
// repeat or skip rows. Six rows take seven requests, and the limit of 20 stops a walk that does
// not advance.
TEST_F(ResultsReads, WalkFromZeroVisitsEveryRowOnce) {
    std::vector<ResultsKey> seen;
    ResultsKey at{0, 0, 0};
    for (int step = 0; step < 20; ++step) {
        const Reply r = send(store, kResults, IMGCHK_MSG_GETNEXT, results_request(at.index, at.feature, at.cap));
        if (r.result != 0) break;
        at = read_results_key(r.payload.data());
        seen.push_back(at);
    }
    constexpr uint32_t M = 0xffffffffu;
    EXPECT_EQ(seen, (std::vector<ResultsKey>{{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {3, 1, 1}, {M, 1, 1}, {M, M, M}}));
}

// ---------------------------------------------------------------- summary reads

class SummaryReads : public ::testing::Test {
  protected:
    // Prepares one operation for each way a check can stand, again added out of order and with
    // indexes that have the top bit set.
    void SetUp() override {
        for (uint32_t index : {0xffffffffu, 5u, 0x80000000u, 1u, 9u}) {
            ASSERT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(index, "/img")).result, 0u);
        }
        // 1 compatible, 5 incompatible (2 strict, 1 loose), 9 failed, the
        // others in progress.
        CheckJob job;
        // Each job is taken, but those of 0x80000000 and 0xffffffff match no branch and are never
        // published, so the two stay in progress.
        while (store_take_check(store, false, &job)) {
            Finding loose = finding(2, 1);
            loose.cap_req = CapRequirement::Loose;
            if (job.index == 1) store_publish(store, job, CheckOutcome{CheckStatus::Compatible, {}, {}});
            if (job.index == 5) {
                store_publish(store, job,
                              CheckOutcome{CheckStatus::Incompatible, {finding(1, 1), finding(1, 2), loose}, {}});
            }
            if (job.index == 9) {
                // A failed check also carries a finding, of kind CheckFailed with no requirement
                // level. It must count as neither strict nor loose, so the summary of 9 expects 0
                // and 0.
                const Finding failure{1, 1, "imagecheckd", "image", CapRequirement::None, FindingKind::CheckFailed};
                // The third member of the outcome is the text that the summary row answers as its
                // reason.
                store_publish(store, job, CheckOutcome{CheckStatus::Failed, {failure}, "cannot read /img"});
            }
        }
    }
    OperationStore store{StoreLimits{}};
};

// Same order rule as for operations, but in-progress operations have a summary row too: 0x80000000
// is found here although it has no outcome yet.
TEST_F(SummaryReads, ExactAndNextFollowUnsignedIndexOrder) {
    const ReadCase cases[] = {
        {IMGCHK_MSG_GET, 0, IMGCHKD_ERR_NOT_FOUND, 0},
        {IMGCHK_MSG_GET, 1, 0, 1},
        {IMGCHK_MSG_GET, 3, IMGCHKD_ERR_NOT_FOUND, 0},
        {IMGCHK_MSG_GET, 0x80000000u, 0, 0x80000000u},
        {IMGCHK_MSG_GET, 0xffffffffu, 0, 0xffffffffu},
        {IMGCHK_MSG_GETNEXT, 0, 0, 1},
        {IMGCHK_MSG_GETNEXT, 1, 0, 5},
        {IMGCHK_MSG_GETNEXT, 5, 0, 9},
        {IMGCHK_MSG_GETNEXT, 9, 0, 0x80000000u},
        {IMGCHK_MSG_GETNEXT, 0x7fffffffu, 0, 0x80000000u},
        {IMGCHK_MSG_GETNEXT, 0xfffffffeu, 0, 0xffffffffu},
        {IMGCHK_MSG_GETNEXT, 0xffffffffu, IMGCHKD_ERR_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("msg_type " + std::to_string(c.msg_type) + " index " + std::to_string(c.asked));
        // Every byte but the index is garbage: only the index is read.
        const Reply r = send(store, kSummary, c.msg_type, summary_request(c.asked, 0xa5));
        ASSERT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.payload.empty());
            continue;
        }
        ASSERT_EQ(r.payload.size(), sizeof(ImgChkSummaryEntry));
        EXPECT_EQ(read_summary_reply(r.payload.data()).index, c.found);
    }
}

TEST_F(SummaryReads, EachRowSaysHowItsCheckEnded) {
    struct Want {
        uint32_t index;
        CheckStatus status;
        uint32_t strict, loose;
        const char *reason;
    } wants[] = {
        {1, CheckStatus::Compatible, 0, 0, ""},
        {5, CheckStatus::Incompatible, 2, 1, ""},
        {9, CheckStatus::Failed, 0, 0, "cannot read /img"},
        {0x80000000u, CheckStatus::InProgress, 0, 0, ""},
    };
    for (const auto &w : wants) {
        SCOPED_TRACE(w.index);
        const Reply r = send(store, kSummary, IMGCHK_MSG_GET, summary_request(w.index));
        ASSERT_EQ(r.result, 0u);
        const auto row = read_summary_reply(r.payload.data());
        EXPECT_EQ(row.status, static_cast<uint32_t>(w.status));
        EXPECT_EQ(row.strict_count, w.strict);
        EXPECT_EQ(row.loose_count, w.loose);
        EXPECT_EQ(row.reason, w.reason);
        EXPECT_GT(row.started_ms, 0u);
        // An end time of 0 means "not ended", and it must hold both ways: the three finished
        // checks, the failed one included, need a non-zero end.
        EXPECT_EQ(row.ended_ms == 0, w.status == CheckStatus::InProgress);
        if (row.ended_ms != 0) {
            // Equal times are allowed, since a check can start and end within the same
            // millisecond.
            EXPECT_GE(row.ended_ms, row.started_ms);
        }
    }
}

// Encodes a row built by hand, so exact times can be compared. The start 0x0000018d0a0b0c0d splits
// into high word 0x0000018d and low word 0x0a0b0c0d, each written most significant byte first. In
// the end time the low word has its top bit set, which would spoil the high word if it were
// sign-extended.
TEST(SummaryRecord, NumbersInNetworkOrderAndTimesSplitIntoHighAndLowWords) {
    SummaryRow row;
    row.index = 0x01020304u;
    row.status = 3;
    row.started_ms = 0x0000018d0a0b0c0dll;
    row.finished_ms = 0x7fffffff80000001ll;
    row.strict_count = 0x11223344u;
    row.loose_count = 7;
    row.failure = "r";
    const ImgChkSummaryEntry record = encode_summary_reply(row);
    std::vector<uint8_t> p(sizeof record);
    std::memcpy(p.data(), &record, sizeof record);
    // The first 24 bytes are six 4-byte words: index, status and two words for each time. The
    // counts and the reason follow from byte 24.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 24),
              (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 3, 0, 0, 0x01, 0x8d, 0x0a, 0x0b, 0x0c, 0x0d, 0x7f, 0xff,
                                    0xff, 0xff, 0x80, 0, 0, 1}))
        << "index, status, start high and low, end high and low";
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 24, p.begin() + 34),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0, 0, 0, 7, 'r', 0}))
        << "strictCount, looseCount, the reason";
}

// The reason keeps at most 254 bytes plus a NUL and is never cut inside a UTF-8 character. With
// 253 'c' and a 2-byte character the text is 255 bytes; keeping 254 would leave half a character,
// so the whole character goes and 253 bytes remain.
TEST(SummaryRecord, ReasonIsCutToItsFieldAndEveryOtherByteIsZero) {
    const std::string e_acute = "\xc3\xa9";
    const struct {
        const char *what;
        std::string reason, kept;
    } cases[] = {
        {"empty", "", ""},
        {"short", "cannot open /a", "cannot open /a"},
        {"254", std::string(254, 'a'), std::string(254, 'a')},
        {"600", std::string(600, 'b'), std::string(254, 'b')},
        {"2-byte char across the cut", std::string(253, 'c') + e_acute, std::string(253, 'c')},
        {"embedded NUL", std::string("ab\0cd", 5), "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SummaryRow row;
        row.index = 1;
        row.status = 4;
        row.failure = c.reason;
        const ImgChkSummaryEntry record = encode_summary_reply(row);
        std::vector<uint8_t> p(sizeof record);
        std::memcpy(p.data(), &record, sizeof record);
        EXPECT_EQ(read_summary_reply(p.data()).reason, c.kept);
        // Index and status fill the first 8 bytes. The times and counts were left unset in the
        // row, so everything from there to the reason must encode as zero.
        for (size_t i = 8; i < offsetof(ImgChkSummaryEntry, reason); ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        // Runs to the end of the record, not just of the field, so it covers the terminating NUL
        // and whatever follows the reason.
        for (size_t i = offsetof(ImgChkSummaryEntry, reason) + c.kept.size(); i < sizeof record; ++i) {
            ASSERT_EQ(p[i], 0) << "byte " << i;
        }
    }
}

// ---------------------------------------------------------------- results record texts

// One finding with the given texts, published for operation 1 at key 1.1.1,
// read back as the reply bytes.
std::vector<uint8_t> reply_for(const Finding &f) {
    // Uses EXPECT throughout because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    OperationStore store(StoreLimits{});
    EXPECT_EQ(send(store, kOp, IMGCHK_MSG_ADD, op_request(1)).result, 0u);
    CheckJob job;
    EXPECT_TRUE(store_take_check(store, false, &job));
    store_publish(store, job, CheckOutcome{CheckStatus::Incompatible, {f}, {}});
    // Asks with the finding's own feature and capability numbers, so callers may choose any key
    // under operation 1.
    const Reply r = send(store, kResults, IMGCHK_MSG_GET, results_request(1, f.feature_index, f.cap_index));
    EXPECT_EQ(r.result, 0u);
    return r.payload;
}

// The feature and capability numbers have four different bytes each, so a swapped order or a
// mixed-up pair of fields shows in the first 12 bytes.
TEST(ResultsRecord, NumbersInNetworkOrderAndUnnamedBytesZero) {
    Finding f = finding(0x01020304u, 0x0a0b0c0du);
    f.cap_req = CapRequirement::Loose;
    const auto p = reply_for(f);
    ASSERT_EQ(p.size(), sizeof(ImgChkResultsEntry));
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 12),
              (std::vector<uint8_t>{0, 0, 0, 1, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
    // Loose goes out as 2, in network order like the key.
    EXPECT_EQ(wire_test::get_be32(&p[offsetof(ImgChkResultsEntry, capReq)]), 2u);
    // These bytes belong to no field. The 12-byte key and two 255-byte texts end at 522, and bytes
    // 522 and 523 pad up to the next 4-byte number; 1295 is the record's last byte. Zeros show
    // that the record was cleared before it was filled.
    EXPECT_EQ(p[522], 0);
    EXPECT_EQ(p[523], 0);
    EXPECT_EQ(p[1295], 0);
}

// One text with two expected results, because the fields differ in size: the short ones keep up to
// 254 bytes and the detail field up to 511.
struct TextCase {
    const char *what;
    std::string text;
    std::string short_field;  // as featureName, capText, descrText answer it
    std::string long_field;   // as detailText answers it
};

// A cut falls back to the start of a character it would split: 252 'e' plus a 3-byte character is
// 255 bytes, so the short field keeps 252. In the long field 252 + 3 + 256 'f' fill exactly 511. A
// character that ends on the limit, 252 + 2 = 254, stays whole. Text made only of 0x80 bytes has
// no character start to fall back to and is cut at the plain limit instead of vanishing.
TEST(ResultsRecord, TextsAreCutToTheirFieldsAndNulTerminated) {
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    const TextCase cases[] = {
        {"empty", "", "", ""},
        {"short", "abc", "abc", "abc"},
        {"254", std::string(254, 'a'), std::string(254, 'a'), std::string(254, 'a')},
        {"255", std::string(255, 'b'), std::string(254, 'b'), std::string(255, 'b')},
        {"600", std::string(600, 'c'), std::string(254, 'c'), std::string(511, 'c')},
        {"embedded NUL", std::string("ab\0cd", 5), "ab", "ab"},
        {"2-byte char across the cut", std::string(253, 'd') + e_acute + "zz", std::string(253, 'd'),
         std::string(253, 'd') + e_acute + "zz"},
        {"3-byte char across the cut", std::string(252, 'e') + euro + std::string(300, 'f'), std::string(252, 'e'),
         std::string(252, 'e') + euro + std::string(256, 'f')},
        {"char ending at the cut", std::string(252, 'g') + e_acute, std::string(252, 'g') + e_acute,
         std::string(252, 'g') + e_acute},
        {"not UTF-8", std::string(300, '\x80'), std::string(254, '\x80'), std::string(300, '\x80')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResultRow row;
        row.key = {1, 1, 1};
        // The same text goes into all four fields, so a field cut to another one's size shows up
        // at once.
        row.text = FindingText{c.text, c.text, CapRequirement::Strict, c.text, c.text};
        const ImgChkResultsEntry record = encode_results_reply(row);
        std::vector<uint8_t> p(sizeof record);
        std::memcpy(p.data(), &record, sizeof record);
        // want is a reference into the current case, which outlives this array, so the long
        // expected strings are not copied.
        struct Field {
            size_t offset, size;
            const std::string &want;
        };
        const Field fields[] = {
            {offsetof(ImgChkResultsEntry, featureName), IMGCHK_TEXT_SIZE, c.short_field},
            {offsetof(ImgChkResultsEntry, capText), IMGCHK_TEXT_SIZE, c.short_field},
            {offsetof(ImgChkResultsEntry, descrText), IMGCHK_TEXT_SIZE, c.short_field},
            {offsetof(ImgChkResultsEntry, detailText), IMGCHK_DETAIL_SIZE, c.long_field},
        };
        for (const auto &field : fields) {
            EXPECT_EQ(read_text(p.data(), field.offset, field.size), field.want) << "field at " << field.offset;
            // Each expected text is at least one byte shorter than its field, so this loop checks
            // the terminating NUL even for a text that was cut to the limit.
            for (size_t i = field.offset + field.want.size(); i < field.offset + field.size; ++i) {
                ASSERT_EQ(p[i], 0) << "field at " << field.offset << ", byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace imagecheckd
