// The frame check that both sides of the channel rely on: what each
// departure from the layout is called, and whether the header stays readable
// enough to answer it.
#include "cmi_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

struct FrameCase {
    const char *name;
    std::function<void(cmi_frame_header &, size_t &size)> spoil;
    cmi_frame_check expected;
    bool readable;
};

TEST(CmiFrame, ParseTellsEachDepartureFromTheLayout) {
    const std::vector<FrameCase> cases = {
        {"well-formed", [](cmi_frame_header &, size_t &) {}, CMI_FRAME_OK, true},
        {"empty payload", [](cmi_frame_header &h, size_t &size) { h.payload_length = 0, size = sizeof h; },
         CMI_FRAME_OK, true},
        {"full payload",
         [](cmi_frame_header &h, size_t &size) { h.payload_length = CMI_MAX_PAYLOAD, size = CMI_FRAME_MAX; },
         CMI_FRAME_OK, true},
        {"one byte short of a header", [](cmi_frame_header &h, size_t &size) { size = sizeof h - 1; },
         CMI_FRAME_SHORT, false},
        {"wrong magic", [](cmi_frame_header &h, size_t &) { h.magic = 0x43494d31u; }, CMI_FRAME_BAD_MAGIC, false},
        {"unknown version", [](cmi_frame_header &h, size_t &) { h.version = 3; }, CMI_FRAME_BAD_VERSION, true},
        {"version 1, in its 52-byte layout",
         [](cmi_frame_header &h, size_t &size) {
             h.version = CMI_FRAME_VERSION_1;
             h.header_size = CMI_FRAME_COMMON_SIZE;
             size = CMI_FRAME_COMMON_SIZE + 272;
         },
         CMI_FRAME_BAD_VERSION, true},
        {"version 1 with an empty payload: shorter than this version's header",
         [](cmi_frame_header &h, size_t &size) {
             h.version = CMI_FRAME_VERSION_1;
             size = CMI_FRAME_COMMON_SIZE;
         },
         CMI_FRAME_BAD_VERSION, true},
        {"shorter than the header every version shares",
         [](cmi_frame_header &h, size_t &size) {
             h.version = CMI_FRAME_VERSION_1;
             size = CMI_FRAME_COMMON_SIZE - 1;
         },
         CMI_FRAME_SHORT, false},
        {"request without a deadline", [](cmi_frame_header &h, size_t &) { h.deadline_ns = 0; },
         CMI_FRAME_NO_DEADLINE, true},
        {"wrong header size", [](cmi_frame_header &h, size_t &) { h.header_size = 48; }, CMI_FRAME_BAD_HEADER_SIZE,
         true},
        {"reply where a request is expected", [](cmi_frame_header &h, size_t &) { h.kind = CMI_KIND_REPLY; },
         CMI_FRAME_BAD_KIND, true},
        {"payload above the limit",
         [](cmi_frame_header &h, size_t &size) {
             h.payload_length = CMI_MAX_PAYLOAD + 1;
             size = sizeof h + h.payload_length;
         },
         CMI_FRAME_TOO_LARGE, true},
        {"datagram shorter than its payload length", [](cmi_frame_header &, size_t &size) { size -= 1; },
         CMI_FRAME_BAD_LENGTH, true},
        {"datagram longer than its payload length", [](cmi_frame_header &, size_t &size) { size += 1; },
         CMI_FRAME_BAD_LENGTH, true},
        {"largest payload length", [](cmi_frame_header &h, size_t &) { h.payload_length = 0xffffffffu; },
         CMI_FRAME_TOO_LARGE, true},
    };
    std::vector<unsigned char> datagram(CMI_FRAME_MAX + 8);
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        cmi_frame_header header = cmi_frame_make(CMI_KIND_REQUEST, 7977, 1, 42, 272);
        size_t size = sizeof header + 272;
        c.spoil(header, size);
        std::memcpy(datagram.data(), &header, sizeof header);
        cmi_frame_header parsed{};
        const cmi_frame_check check = cmi_frame_parse(datagram.data(), size, CMI_KIND_REQUEST, &parsed);
        EXPECT_EQ(check, c.expected) << cmi_frame_check_text(check);
        EXPECT_EQ(cmi_frame_header_readable(check), c.readable);
        if (c.readable) {
            EXPECT_EQ(parsed.sequence, 42u);
        }
    }
}

TEST(CmiFrame, RequestsCarryADeadlineAndRepliesNeedNone) {
    const uint64_t before = cmi_monotonic_ns();
    const cmi_frame_header request = cmi_frame_make(CMI_KIND_REQUEST, 7977, 3, 1, 0);
    const uint64_t after = cmi_monotonic_ns();
    EXPECT_GE(request.deadline_ns, before + CMI_FRAME_DEFAULT_DEADLINE_MS * 1000000u);
    EXPECT_LE(request.deadline_ns, after + CMI_FRAME_DEFAULT_DEADLINE_MS * 1000000u);
    cmi_frame_header parsed{};
    EXPECT_EQ(cmi_frame_parse(&request, sizeof request, CMI_KIND_REQUEST, &parsed), CMI_FRAME_OK);
    EXPECT_EQ(parsed.deadline_ns, request.deadline_ns);

    const cmi_frame_header reply = cmi_frame_make(CMI_KIND_REPLY, 7977, 3, 1, 0);
    EXPECT_EQ(reply.deadline_ns, 0u);
    EXPECT_EQ(cmi_frame_parse(&reply, sizeof reply, CMI_KIND_REPLY, &parsed), CMI_FRAME_OK);
}

}  // namespace
