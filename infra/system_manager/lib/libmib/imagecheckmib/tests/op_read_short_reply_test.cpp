// Operation reads answered with 1 to 7 bytes: the reply overwrites only that
// many leading bytes of the reply record, and the index and status words are
// converted from network order whole, so each answer mixes the reply's bytes
// with what the request left there (the index in network order) and what the
// previous reply left (the status in host order). The values answered are
// pinned here byte for byte, the same on the device and on the host (both
// little-endian).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "image_check_mib.h"
#include "read_call.h"

namespace {

using fake::Arcs;
using fake::operator+;

Arcs column(oid c) { return fake::column_oid(1, c); }

// The record as the service sends it: index 4, status 2, the name, active.
std::vector<uint8_t> previous_reply() {
    std::vector<uint8_t> bytes(sizeof(ImageCheckOpEntry), 0);
    const uint8_t head[8] = {0, 0, 0, 4, 0, 0, 0, 2};
    std::memcpy(bytes.data(), head, sizeof(head));
    std::memcpy(bytes.data() + 8, "first.bin", 9);
    bytes[264] = IMGCHK_ROW_ACTIVE;
    return bytes;
}

// The first bytes of a record for index 0x0a0b0c0d with status 0x01020304.
const std::vector<uint8_t> kShortSource = {0x0a, 0x0b, 0x0c, 0x0d, 0x01, 0x02, 0x03, 0x04};

struct ShortCase {
    size_t length;
    uint32_t index;  // the instance arc answered
    int32_t status;  // column 3
};

int32_t int_at(const u_char *value) {
    int32_t v;
    std::memcpy(&v, value, sizeof(v));
    return v;
}

TEST(OpReadShortReplyTest, RepliesOfOneToSevenBytesAnswerTheseValues) {
    // Before each short reply the record holds index 9 in network order
    // (00 00 00 09, the request) and status 2 in host order (02 00 00 00,
    // the previous reply decoded).
    const std::vector<ShortCase> cases = {
        {1, 0x0a000009u, 0x02000000},  // 0a 00 00 09 | 02 00 00 00
        {2, 0x0a0b0009u, 0x02000000},
        {3, 0x0a0b0c09u, 0x02000000},
        {4, 0x0a0b0c0du, 0x02000000},  // the whole index; the status word is still converted
        {5, 0x0a0b0c0du, 0x01000000},  // 01 00 00 00
        {6, 0x0a0b0c0du, 0x01020000},
        {7, 0x0a0b0c0du, 0x01020300},
    };
    for (const ShortCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        fake::reset();
        fake::state().replies.push_back({0, true, previous_reply()});
        ASSERT_NE(fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, column(3), column(3) + Arcs{4},
                                  true, nullptr)
                      .value,
                  nullptr);

        const std::vector<uint8_t> short_reply(kShortSource.begin(), kShortSource.begin() + c.length);
        fake::state().replies.push_back({0, true, short_reply});
        fake::Read read = fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_STATUS, column(3),
                                          column(3) + Arcs{9}, true, nullptr);
        ASSERT_NE(read.value, nullptr);
        EXPECT_EQ(read.name, column(3) + Arcs{c.index});
        EXPECT_EQ(read.var_len, 4u);
        EXPECT_EQ(int_at(read.value), c.status);

        // The bytes past the reply are the previous reply's: name and entryStatus.
        fake::state().replies.push_back({0, true, short_reply});
        read = fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_IMAGENAME, column(2), column(2) + Arcs{9},
                               true, nullptr);
        ASSERT_NE(read.value, nullptr);
        EXPECT_EQ(read.text(), "first.bin");
        fake::state().replies.push_back({0, true, short_reply});
        read = fake::call_read(get_vorlanImageCheckOpTable, IMGCHK_MAGIC_ENTRYSTATUS, column(4), column(4) + Arcs{9},
                               true, nullptr);
        ASSERT_NE(read.value, nullptr);
        EXPECT_EQ(int_at(read.value), IMGCHK_ROW_ACTIVE);
        EXPECT_EQ(read.name, column(4) + Arcs{c.index});
        EXPECT_EQ(fake::live_reply_buffers(), 0);
    }
}

}  // namespace
