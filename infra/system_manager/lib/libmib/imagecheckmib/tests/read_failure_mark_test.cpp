// The read-failure mark of the three read paths: which outcomes of a read request
// set it (the service could not be asked, or could not serve) and which leave
// it alone (a row, the service's "no such row", no request at all). The
// answer of the read handler itself is what the read tests pin.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmi_channel.h"
#include "fake_platform.h"
#include "image_check_mib.h"
#include "image_check_read_failure.h"
#include "imagecheckd_result.h"
#include "read_call.h"

namespace {

using fake::Arcs;
using fake::operator+;

// One scripted reply and the mark it must leave. The result code and the presence of a reply
// buffer are set separately, because the mark depends on both: result 0 counts as a row only when
// a buffer came with it.
struct Outcome {
    const char *name;
    int result;
    bool buffer;
    bool marks;
};

// The two not-found codes are told apart here. IMGCHKD_ERR_NOT_FOUND is an answer, so it leaves
// the mark alone with or without a buffer, while IMGCHK_ERR_NOT_FOUND sets it like a failure to
// serve.
const Outcome kOutcomes[] = {
    {"a row", 0, true, false},
    {"the service's no such row", static_cast<int>(IMGCHKD_ERR_NOT_FOUND), false, false},
    {"result 0 without a reply", 0, false, true},
    {"no service", static_cast<int>(CMI_ERR_NO_SERVICE), false, true},
    {"timeout", static_cast<int>(CMI_ERR_TIMEOUT), false, true},
    {"broken connection", static_cast<int>(CMI_ERR_IO), false, true},
    {"malformed reply", static_cast<int>(CMI_ERR_PROTOCOL), false, true},
    {"no memory", static_cast<int>(CMI_ERR_NO_MEMORY), false, true},
    {"breaker open", static_cast<int>(CMI_ERR_UNAVAILABLE), false, true},
    {"the service could not serve it", static_cast<int>(IMGCHKD_ERR_INTERNAL), false, true},
    {"the service refused the length", static_cast<int>(IMGCHKD_ERR_BAD_LENGTH), false, true},
    {"the store's own not-found code", static_cast<int>(IMGCHK_ERR_NOT_FOUND), false, true},
    {"no such row with a reply buffer", static_cast<int>(IMGCHKD_ERR_NOT_FOUND), true, false},
};

// What it takes to make one table's handler send a request. The magic and the column are passed to
// the handler separately, so a row here has to keep the two in step.
struct Table {
    const char *name;
    FindVarMethod *handler;
    u_char magic;
    Arcs column;
    Arcs instance;  // a whole instance after the column
    size_t record_size;
};

// The instance lengths differ: one arc for the operation and summary tables, three for the results
// table.
const Table kTables[] = {
    {"operation table", get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, fake::column_oid(1, 3), {7},
     sizeof(ImageCheckOpEntry)},
    {"results table", get_vorlanImgChkResultsTable, IMGCHK_MAGIC_DESCR, fake::column_oid(2, 6), {7, 1001, 2},
     sizeof(ImgChkResultsEntry)},
    {"summary table", get_vorlanImageCheckSummaryTable, IMGCHK_MAGIC_STRICTCOUNT, fake::column_oid(3, 3), {7},
     sizeof(ImgChkSummaryEntry)},
};

class ReadFailureMark : public ::testing::Test {
protected:
    // The mark is cleared by its own call beside the fake's reset, so a test starts unmarked
    // whatever the one before it left.
    void SetUp() override {
        fake::reset();
        image_check_read_mark_clear();
    }
};

// Three tables, thirteen outcomes and both request kinds make 78 reads.
TEST_F(ReadFailureMark, IsSetExactlyWhenTheReadFailed) {
    for (const Table &table : kTables) {
        for (const Outcome &outcome : kOutcomes) {
            for (const bool exact : {true, false}) {
                const std::string what = std::string(table.name) + ", " + outcome.name + (exact ? ", GET" : ", GETNEXT");
                // SetUp runs once for the whole test, not once per combination. Without this reset
                // and clear, one failure would leave the mark set for the outcomes after it, and
                // the request count would grow past 1.
                fake::reset();
                image_check_read_mark_clear();
                fake::Reply reply;
                reply.result = outcome.result;
                reply.buffer = outcome.buffer;
                reply.bytes.assign(table.record_size, 0);
                fake::state().replies.push_back(reply);
                fake::call_read(table.handler, table.magic, table.column, table.column + table.instance, exact,
                                nullptr);
                // An unset mark proves something only if the service was asked, so the request is
                // counted first.
                EXPECT_EQ(fake::state().requests.size(), 1u) << what;
                EXPECT_EQ(image_check_read_failed(), outcome.marks) << what;
            }
        }
    }
}

TEST_F(ReadFailureMark, StaysUntilClearedAndIsNotSetWithoutARequest) {
    // Replies are used in the order they are queued: the first read times out and the second gets
    // a row.
    fake::state().replies.push_back({static_cast<int>(CMI_ERR_TIMEOUT), false, {}});
    fake::state().replies.push_back({0, true, std::vector<uint8_t>(sizeof(ImageCheckOpEntry), 0)});
    const Arcs column = fake::column_oid(1, 3);
    fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, column, column + Arcs{7}, true, nullptr);
    fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, column, column + Arcs{7}, true, nullptr);
    EXPECT_TRUE(image_check_read_failed()) << "a later row does not clear a failure of the same request";
    image_check_read_mark_clear();
    EXPECT_FALSE(image_check_read_failed());

    // an exact read with more arcs than an instance sends nothing: noSuchInstance, no failure
    fake::reset();
    fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, column, column + Arcs{7, 1}, true, nullptr);
    // With no request recorded, the unset mark below cannot come from a good reply.
    EXPECT_TRUE(fake::state().requests.empty());
    EXPECT_FALSE(image_check_read_failed());
}

}  // namespace
