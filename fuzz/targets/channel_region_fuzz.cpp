// Fuzz target: the service side of the request channel taking one request
// out of a client's shared region (the step each region thread repeats:
// copy the request out, check it, hand it to the service, write the reply
// back), with region contents of any bytes: the claimed length, the posted
// sequence word and the slot.
//
// Input: u8 length choice (0: the frame's own size; 1: u32 as given; 2: the
// frame's size plus or minus a little, from an i8), u32 length (choice 1),
// i8 offset (choice 2), u8 word choice (0: the frame's sequence; else u32
// as given), u32 word, u8 service choice (bit 0: leave it unanswered; bit 1:
// answer more than the largest payload; bit 2: rewrite the whole request
// slot and its length while the service works on the request), u8 deadline
// choice and u16 ms (as channel_server: 0 as given, 1 now + 10 s + ms,
// 2 now - ms, 3 zero), then the slot's bytes (at most one slot).
//
// Properties: a frame too short for the common header or with a wrong
// magic (or a current-version one too short for its header) ends the
// client and is not answered; a version 1 request is refused with
// CMI_ERR_PROTOCOL in a version 1 reply; any other malformed one, and a
// well-formed one whose sequence is not the word posted, is answered with
// CMI_ERR_PROTOCOL echoing its sequence; one past its deadline is answered
// CMI_ERR_TIMEOUT and never handed out; a well-formed one is handed out
// field for field with the payload as posted, from a copy that the
// client's later writes do not reach; every answer is written as a reply
// of at most the largest frame, with the posted word in reply_word; log
// lines are single lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmi_frame.h"
#include "cmi_server.h"
#include "cmi_server_internal.h"
#include "cmi_shm.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

void check_log_line(void *, const char *line) {
    FUZZ_CHECK(line != nullptr && std::strchr(line, '\n') == nullptr, "log lines are single lines");
}

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kLongestDeadlineNs = 61000 * kMs;
constexpr size_t kDeadlineOffset = offsetof(cmi_frame_header, deadline_ns);

struct Service {
    uint8_t choice = 0;
    void *region = nullptr;
    int calls = 0;
    cmi_request seen{};
    std::vector<unsigned char> seen_payload;
    std::vector<unsigned char> answered;
};
Service g_service;

int handler(void *, int, const cmi_request *request, int32_t *result, unsigned char *reply, uint32_t *reply_length) {
    Service &s = g_service;
    ++s.calls;
    s.seen = *request;
    FUZZ_CHECK(request->payload < cmi_shm_request_slot(s.region) ||
                   request->payload >= cmi_shm_request_slot(s.region) + CMI_SHM_SLOT,
               "the service gets a copy, not the region");
    if (s.choice & 4) {
        std::memset(cmi_shm_request_slot(s.region), 0xa5, CMI_SHM_SLOT);
        cmi_shm_control_of(s.region)->request_length.store(0xffffffffu);
    }
    s.seen_payload.assign(request->payload, request->payload + request->length);
    if (s.choice & 1) return 0;
    if (s.choice & 2) {
        *reply_length = CMI_MAX_PAYLOAD + 1;
        return 1;
    }
    *result = static_cast<int32_t>(request->sequence ^ 0x5a5a5a5au);
    const uint32_t n = request->length < 300 ? request->length : 300;
    std::memcpy(reply, request->payload, n);
    s.answered.assign(request->payload, request->payload + n);
    *reply_length = n;
    return 1;
}

cmi_server &server() {
    static cmi_server *s = [] {
        auto *made = new cmi_server{};
        made->listen_fd = -1;
        made->log = check_log_line;
        made->handler = handler;
        return made;
    }();
    return *s;
}

template <typename T> T at(const std::vector<unsigned char> &d, size_t offset) {
    T v{};
    if (offset + sizeof v <= d.size()) std::memcpy(&v, d.data() + offset, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static void *region = std::aligned_alloc(CMI_SHM_PAGE, CMI_SHM_SIZE);
    std::memset(region, 0, CMI_SHM_SIZE);
    FuzzInput in(data, size);
    const uint8_t length_choice = in.u8() % 3;
    const uint32_t given_length = in.u32();
    const int8_t offset = static_cast<int8_t>(in.u8());
    const bool word_given = in.u8() != 0;
    const uint32_t given_word = in.u32();
    const uint8_t service_choice = in.u8();
    const uint8_t deadline_choice = in.u8() % 4;
    const uint64_t deadline_ms = in.u16();
    const std::string rest(in.rest());
    std::vector<unsigned char> frame(rest.begin(), rest.end());
    if (frame.size() > CMI_SHM_SLOT) frame.resize(CMI_SHM_SLOT);
    if (deadline_choice != 0 && frame.size() >= CMI_FRAME_HEADER_SIZE) {
        const uint64_t now = cmi_monotonic_ns();
        const uint64_t deadline = deadline_choice == 1   ? now + 10000 * kMs + deadline_ms * kMs
                                  : deadline_choice == 2 ? now - deadline_ms * kMs
                                                         : 0;
        std::memcpy(&frame[kDeadlineOffset], &deadline, sizeof deadline);
    }
    const uint32_t length = length_choice == 0   ? static_cast<uint32_t>(frame.size())
                            : length_choice == 1 ? given_length
                                                 : static_cast<uint32_t>(static_cast<int64_t>(frame.size()) + offset);
    const uint32_t word = word_given ? given_word : at<uint32_t>(frame, 20);

    if (!frame.empty()) std::memcpy(cmi_shm_request_slot(region), frame.data(), frame.size());
    cmi_shm_control *control = cmi_shm_control_of(region);
    control->request_length.store(length);
    control->request_word.store(word);
    control->reply_word.store(word + 1);  // anything but the posted word
    g_service = Service{};
    g_service.choice = service_choice;
    g_service.region = region;

    // The model sees the slot as posted, up to the claimed length.
    std::vector<unsigned char> seen(frame);
    seen.resize(std::min<size_t>(length, CMI_FRAME_MAX) > seen.size() ? std::min<size_t>(length, CMI_FRAME_MAX)
                                                                       : seen.size(),
                0);
    const size_t n = length;
    const bool readable = n >= CMI_FRAME_COMMON_SIZE && at<uint32_t>(seen, 0) == CMI_FRAME_MAGIC;
    const uint16_t version = readable ? at<uint16_t>(seen, 4) : 0;
    const bool whole_header = readable && (version != CMI_FRAME_VERSION || n >= CMI_FRAME_HEADER_SIZE);
    const uint64_t deadline = n >= CMI_FRAME_HEADER_SIZE ? at<uint64_t>(seen, kDeadlineOffset) : 0;
    const uint32_t payload_length = at<uint32_t>(seen, 32);
    const bool well_formed = whole_header && version == CMI_FRAME_VERSION &&
                             at<uint16_t>(seen, 6) == CMI_FRAME_HEADER_SIZE &&
                             at<uint16_t>(seen, 8) == CMI_KIND_REQUEST && payload_length <= CMI_MAX_PAYLOAD &&
                             CMI_FRAME_HEADER_SIZE + payload_length == n && deadline != 0;

    static unsigned char *copy = new unsigned char[CMI_FRAME_MAX];
    const uint64_t before = cmi_monotonic_ns();
    const bool keep = cmi_internal::shm_serve_posted(&server(), 9, region, word, copy);
    const uint64_t after = cmi_monotonic_ns();

    // What the server must have done; near a boundary that its own reading
    // of the clock decides (between `before` and `after`) either is right.
    enum { kClose, kProtocol, kTimeout, kRequest } expected;
    const bool handed_out = g_service.calls > 0;
    if (!whole_header) expected = kClose;
    else if (!well_formed) expected = kProtocol;
    else if (deadline <= before) expected = kTimeout;
    else if (deadline <= after) expected = handed_out ? kRequest : kTimeout;
    else if (deadline - after > kLongestDeadlineNs) expected = kProtocol;
    else if (deadline - before > kLongestDeadlineNs) expected = handed_out ? kRequest : kProtocol;
    else expected = kRequest;
    if (expected == kRequest && at<uint32_t>(seen, 20) != word) expected = kProtocol;

    FUZZ_CHECK(keep == (expected != kClose), "only an unreadable frame ends the client");
    FUZZ_CHECK(handed_out == (expected == kRequest), "only well-formed requests in time reach the service");
    const bool unanswered = expected == kClose || (expected == kRequest && (service_choice & 1));
    if (unanswered) {
        FUZZ_CHECK(control->reply_word.load() == word + 1, "nothing is answered");
        return 0;
    }
    FUZZ_CHECK(control->reply_word.load() == word, "the answer carries the posted word");
    const uint32_t reply_length = control->reply_length.load();
    FUZZ_CHECK(reply_length <= CMI_FRAME_MAX, "replies fit the largest frame");
    const unsigned char *reply = cmi_shm_reply_slot(region);
    cmi_frame_header h{};
    if (version == CMI_FRAME_VERSION_1) {
        FUZZ_CHECK(expected == kProtocol && reply_length == CMI_FRAME_COMMON_SIZE,
                   "a version 1 request is refused in its own layout");
        std::memcpy(&h, reply, CMI_FRAME_COMMON_SIZE);
        FUZZ_CHECK(h.version == CMI_FRAME_VERSION_1 && h.result == CMI_ERR_PROTOCOL, "a version 1 refusal");
    } else {
        FUZZ_CHECK(cmi_frame_parse(reply, reply_length, CMI_KIND_REPLY, &h) == CMI_FRAME_OK,
                   "every answer is a well-formed reply frame");
    }
    FUZZ_CHECK(h.sequence == at<uint32_t>(seen, 20) && h.opcode == at<uint32_t>(seen, 12), "the answer echoes");
    if (expected == kProtocol) {
        FUZZ_CHECK(h.result == CMI_ERR_PROTOCOL && h.payload_length == 0, "answered CMI_ERR_PROTOCOL");
    } else if (expected == kTimeout) {
        FUZZ_CHECK(h.result == CMI_ERR_TIMEOUT && h.payload_length == 0, "answered CMI_ERR_TIMEOUT");
    } else {
        const cmi_request &r = g_service.seen;
        FUZZ_CHECK(r.opcode == at<uint32_t>(seen, 12) && r.msg_type == at<uint32_t>(seen, 16) &&
                       r.sequence == word && r.queue == at<uint32_t>(seen, 24) &&
                       r.flags1 == at<uint32_t>(seen, 36) && r.priority == at<uint32_t>(seen, 48) &&
                       r.deadline_ns == deadline,
                   "the request is handed out field for field");
        FUZZ_CHECK(g_service.seen_payload.size() == payload_length &&
                       (payload_length == 0 || std::memcmp(g_service.seen_payload.data(), seen.data() + CMI_FRAME_HEADER_SIZE,
                                   payload_length) == 0),
                   "the payload is handed out as posted, whatever the client wrote since");
        if (service_choice & 2) {
            FUZZ_CHECK(h.result == CMI_ERR_PROTOCOL && h.payload_length == 0, "an oversized answer becomes an error");
        } else {
            FUZZ_CHECK(h.result == static_cast<int32_t>(word ^ 0x5a5a5a5au) &&
                           h.payload_length == g_service.answered.size() &&
                           (g_service.answered.empty() ||
                            std::memcmp(reply + CMI_FRAME_HEADER_SIZE, g_service.answered.data(),
                                        g_service.answered.size()) == 0),
                       "the reply carries the service's result and payload");
        }
    }
    return 0;
}
