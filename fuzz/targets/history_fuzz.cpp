// Fuzz target: the event-history file as its readers meet it
// (HistoryRing::open_for_read, records, history_line): arbitrary file bytes,
// and files written by the real writer, then damaged at arbitrary offsets.
//
// Input: u8 bit 0 chooses:
//   0  the rest is the whole file;
//   1  a ring of u8 % 4 + 1 slots gets u8 % 8 records, each u8 choosing
//      (bit 0) raw bytes (u32 class, u16 % 1500 payload bytes) or a line kept
//      with its format (format (u8 >> 1) % 4 of kFormats, u32 int, u32
//      unsigned, u16 % 700 string bytes), then u8 % 4 damages (u32 offset
//      into the whole file, format table included, u8 xor mask);
// either way the input's last bytes also make one record for history_line
// directly (u32 full length, the rest as payload).
//
// Properties: a damaged or foreign file never crashes its reader; records
// read keep at most the slot's payload; every line is printable ASCII; an
// undamaged ring gives back exactly its newest records, byte for byte, a
// line kept with its format as the same line formatted at record time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "history_file_format.h"
#include "history_line.h"
#include "history_ring.h"
#include "scratch_dir.h"

using namespace platform::trace;

namespace {

struct Appended {
    uint32_t event_class;
    std::string payload;  // what the reader gives back, before the slot's cut
};

// Each takes an int, an unsigned and a string, in that order.
const char *const kFormats[] = {"index=%d status=%u name=%s\n", "%+5d %#x [%.4s]", "%hhd %hu %s%%", "%d%u%s"};

bool append_line(HistoryRing &ring, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool stored = ring.append_formatted(0x730000, 101, format, args);
    va_end(args);
    return stored;
}

std::string formatted_now(const char *format, int a, unsigned b, const char *c) {
    char text[kTraceTextSize];
    if (std::snprintf(text, sizeof(text), format, a, b, c) < 0) text[0] = '\0';
    const uint32_t level = 101;
    return std::string(reinterpret_cast<const char *>(&level), sizeof(level)) + text + std::string(1, '\0');
}

void check_line(const HistoryRecord &record) {
    const std::string line = history_line(record);
    for (const char c : line) FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "a history line is printable ASCII");
}

std::vector<HistoryRecord> read_all(const std::string &path) {
    std::string error;
    const auto ring = HistoryRing::open_for_read(path, &error);
    if (ring == nullptr) {
        FUZZ_CHECK(!error.empty(), "a refused history says why");
        return {};
    }
    std::vector<HistoryRecord> records = ring->records();
    FUZZ_CHECK(records.size() <= ring->slot_count(), "at most one record per slot");
    for (const HistoryRecord &r : records) {
        FUZZ_CHECK(r.payload.size() <= kHistoryMaxPayload, "a record keeps at most the slot's payload");
        check_line(r);
    }
    return records;
}

void written_ring(FuzzInput &in, const std::string &path) {
    const uint32_t slots = in.u8() % 4 + 1;
    std::vector<Appended> appended;
    {
        std::string error;
        const auto ring = HistoryRing::open_for_append(path, slots, &error);
        FUZZ_CHECK(ring != nullptr, "a fresh ring opens for appending");
        const size_t count = in.u8() % 8;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t how = in.u8();
            if ((how & 1) != 0) {
                const char *format = kFormats[(how >> 1) % 4];
                const int a = static_cast<int>(in.u32());
                const unsigned b = in.u32();
                const std::string c = in.padded(in.u16() % 700);
                FUZZ_CHECK(append_line(*ring, format, a, b, c.c_str()), "a line is appended");
                appended.push_back({0x730000, formatted_now(format, a, b, c.c_str())});
                continue;
            }
            Appended a{in.u32(), {}};
            a.payload = in.padded(in.u16() % 1500);
            FUZZ_CHECK(ring->append(a.event_class, a.payload.data(), static_cast<uint32_t>(a.payload.size())),
                       "a record is appended");
            appended.push_back(std::move(a));
        }
    }
    const size_t damages = in.u8() % 4;
    const off_t file_size = static_cast<off_t>(history_file_size(slots));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "the ring file opens");
    for (size_t i = 0; i < damages; ++i) {
        const off_t offset = in.u32() % file_size;
        const uint8_t mask = in.u8() | 1;
        uint8_t byte = 0;
        FUZZ_CHECK(::pread(fd, &byte, 1, offset) == 1, "read a byte");
        byte ^= mask;
        FUZZ_CHECK(::pwrite(fd, &byte, 1, offset) == 1, "damage a byte");
    }
    ::close(fd);

    const std::vector<HistoryRecord> records = read_all(path);
    if (damages != 0) return;
    const size_t kept = appended.size() < slots ? appended.size() : slots;
    FUZZ_CHECK(records.size() == kept, "an undamaged ring gives back its newest records");
    for (size_t i = 0; i < kept; ++i) {
        const Appended &a = appended[appended.size() - kept + i];
        const HistoryRecord &r = records[i];
        const size_t length = a.payload.size() < kHistoryMaxPayload ? a.payload.size() : kHistoryMaxPayload;
        FUZZ_CHECK(r.event_class == a.event_class && r.full_length == a.payload.size(), "class and length kept");
        FUZZ_CHECK(std::string(r.payload.begin(), r.payload.end()) == a.payload.substr(0, length),
                   "payload kept byte for byte, cut to the slot");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool utc = ::setenv("TZ", "UTC", 1) == 0;
    (void)utc;
    const std::string path = fuzzscratch::scratch_dir() + "/history";
    ::unlink(path.c_str());
    FuzzInput in(data, size);
    if (in.flag()) {
        written_ring(in, path);
    } else {
        fuzzscratch::write_file(path, std::string(in.bytes(in.remaining())));
        read_all(path);
        in = FuzzInput(data, size);
        in.u8();
    }
    HistoryRecord record;
    record.sequence = 1;
    record.full_length = in.u32();
    const std::string_view rest = in.bytes(kHistoryMaxPayload);
    record.payload.assign(rest.begin(), rest.end());
    check_line(record);
    return 0;
}
