// Layout of the event-history file: one header, then a fixed number of
// fixed-size slots, each holding one record. The layout is the same on the
// 32-bit device and on a 64-bit host: every 8-byte field sits at an 8-byte
// offset and the offsets are checked below. Fields are in host byte order;
// the file never leaves the machine that wrote it.
//
// A slot's `sequence` is its state word: 0 while empty, the record's sequence
// number once the record is complete (a writer stores the whole slot, state
// included, with one write), and that number with kSlotBusy set while an
// earlier version of the writer, which stored into a mapping, was filling it.
// Readers trust a slot only when its state is a committed number that
// belongs to the slot and the checksum matches.
#ifndef PLATFORM_TRACE_HISTORY_FILE_FORMAT_H
#define PLATFORM_TRACE_HISTORY_FILE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace platform::trace {

constexpr char kHistoryMagic[8] = {'V', 'L', 'N', 'H', 'I', 'S', 'T', '1'};
constexpr uint32_t kHistoryVersion = 1;

// Longest payload a slot keeps; longer records are cut to this size.
constexpr uint32_t kHistoryMaxPayload = 1024;
constexpr uint32_t kHistoryMinSlots = 1;
constexpr uint32_t kHistoryMaxSlots = 65536;

constexpr uint64_t kSlotBusy = 1ull << 63;

struct HistoryFileHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;  // sizeof(HistoryFileHeader)
    uint32_t slot_size;    // sizeof(HistorySlot)
    uint32_t slot_count;
    uint64_t next_sequence;  // next number not yet handed out, changed under the file lock; the first record gets 1
    uint8_t reserved[32];
};

struct HistorySlot {
    uint64_t sequence;  // state word, see above
    int64_t time_sec;   // CLOCK_REALTIME
    uint32_t time_nsec;
    uint32_t pid;
    uint32_t event_class;
    uint32_t length;       // bytes kept in payload, at most kHistoryMaxPayload
    uint32_t full_length;  // length the writer asked for; larger when cut
    uint32_t checksum;     // FNV-1a over sequence, the fields above and payload[0, length)
    uint8_t payload[kHistoryMaxPayload];
};

static_assert(sizeof(HistoryFileHeader) == 64);
static_assert(offsetof(HistoryFileHeader, version) == 8);
static_assert(offsetof(HistoryFileHeader, header_size) == 12);
static_assert(offsetof(HistoryFileHeader, slot_size) == 16);
static_assert(offsetof(HistoryFileHeader, slot_count) == 20);
static_assert(offsetof(HistoryFileHeader, next_sequence) == 24);

static_assert(sizeof(HistorySlot) == 1064);
static_assert(offsetof(HistorySlot, time_sec) == 8);
static_assert(offsetof(HistorySlot, time_nsec) == 16);
static_assert(offsetof(HistorySlot, pid) == 20);
static_assert(offsetof(HistorySlot, event_class) == 24);
static_assert(offsetof(HistorySlot, length) == 28);
static_assert(offsetof(HistorySlot, full_length) == 32);
static_assert(offsetof(HistorySlot, checksum) == 36);
static_assert(offsetof(HistorySlot, payload) == 40);
static_assert(sizeof(HistorySlot) % 8 == 0, "slots keep their state word 8-byte aligned");

// Bytes of a file with `slot_count` slots.
constexpr uint64_t history_file_size(uint32_t slot_count) {
    return sizeof(HistoryFileHeader) + uint64_t{slot_count} * sizeof(HistorySlot);
}

}  // namespace platform::trace

#endif
