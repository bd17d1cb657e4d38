// Layout of the event-history file: one header, the table of interned
// formats, then a fixed number of fixed-size slots, each holding one record. The layout is the same on the
// 32-bit device and on a 64-bit host: every 8-byte field sits at an 8-byte
// offset and the offsets are checked below. Fields are in host byte order;
// the file never leaves the machine that wrote it.
//
// A slot's `sequence` is its state word: 0 while empty, the record's sequence
// number once the record is complete (a writer stores the whole slot, state
// included, with one write). A state with kSlotBusy set is never a committed
// number (the header's counter stops short of that bit); readers skip such a
// slot as unfinished. Readers trust a slot only when its state is a committed
// number that belongs to the slot and the checksum matches.
//
// A slot's `kind` tells its payload: raw bytes as the writer gave them, or a
// deferred line (HistoryDeferredHead, then the argument bytes of
// deferred_format.h) whose format is entry `format_id` of the format table.
// A format entry is written once, before any record that names it, and
// never changed until the file is re-initialised; a record also keeps the
// entry's checksum, so a record whose table was re-initialised under it is
// not printed with another format.
#ifndef PLATFORM_TRACE_HISTORY_FILE_FORMAT_H
#define PLATFORM_TRACE_HISTORY_FILE_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::trace {

constexpr char kHistoryMagic[8] = {'V', 'L', 'N', 'H', 'I', 'S', 'T', '1'};
constexpr uint32_t kHistoryVersion = 3;

// Longest payload a slot keeps; longer records are cut to this size.
constexpr uint32_t kHistoryMaxPayload = 1024;
constexpr uint32_t kHistoryMinSlots = 1;
constexpr uint32_t kHistoryMaxSlots = 65536;

constexpr uint64_t kSlotBusy = 1ull << 63;

// Entries of the format table; a format that finds the table full is
// formatted when it is recorded instead.
constexpr uint32_t kHistoryFormatSlots = 256;
constexpr uint32_t kHistoryFormatMaxLength = 247;

enum HistoryRecordKind : uint16_t { kRecordRaw = 0, kRecordDeferred = 1 };

struct HistoryFileHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;  // sizeof(HistoryFileHeader)
    uint32_t slot_size;    // sizeof(HistorySlot)
    uint32_t slot_count;
    uint64_t next_sequence;  // next number not yet handed out, changed under the file lock; the first record gets 1
    uint32_t format_count;   // entries of the format table in use, changed under the file lock
    uint32_t format_slots;   // kHistoryFormatSlots
    uint64_t init_stamp;     // differs each time the file is initialised
    uint8_t reserved[16];
};

struct HistoryFormatEntry {
    uint32_t length;    // characters of text, 1..kHistoryFormatMaxLength
    uint32_t checksum;  // history_hash of text[0, length)
    char text[kHistoryFormatMaxLength + 1];
};

// Start of a deferred record's payload.
struct HistoryDeferredHead {
    uint32_t level;
    uint32_t format_id;        // index into the format table
    uint32_t format_checksum;  // the entry's checksum when the record was written
};

struct HistorySlot {
    uint64_t sequence;  // state word, see above
    int64_t time_sec;   // CLOCK_REALTIME
    uint32_t time_nsec;
    uint32_t pid;
    uint32_t event_class;
    uint16_t length;       // bytes kept in payload, at most kHistoryMaxPayload
    uint16_t kind;         // HistoryRecordKind
    uint32_t full_length;  // length the writer asked for; larger when cut
    uint32_t checksum;     // history_hash over sequence, the fields above and payload[0, length)
    uint8_t payload[kHistoryMaxPayload];
};

static_assert(sizeof(HistoryFileHeader) == 64);
static_assert(offsetof(HistoryFileHeader, version) == 8);
static_assert(offsetof(HistoryFileHeader, header_size) == 12);
static_assert(offsetof(HistoryFileHeader, slot_size) == 16);
static_assert(offsetof(HistoryFileHeader, slot_count) == 20);
static_assert(offsetof(HistoryFileHeader, next_sequence) == 24);
static_assert(offsetof(HistoryFileHeader, format_count) == 32);
static_assert(offsetof(HistoryFileHeader, format_slots) == 36);
static_assert(offsetof(HistoryFileHeader, init_stamp) == 40);
static_assert(sizeof(HistoryFormatEntry) == 256);
static_assert(sizeof(HistoryDeferredHead) == 12);

static_assert(sizeof(HistorySlot) == 1064);
static_assert(offsetof(HistorySlot, time_sec) == 8);
static_assert(offsetof(HistorySlot, time_nsec) == 16);
static_assert(offsetof(HistorySlot, pid) == 20);
static_assert(offsetof(HistorySlot, event_class) == 24);
static_assert(offsetof(HistorySlot, length) == 28);
static_assert(offsetof(HistorySlot, kind) == 30);
static_assert(offsetof(HistorySlot, full_length) == 32);
static_assert(offsetof(HistorySlot, checksum) == 36);
static_assert(offsetof(HistorySlot, payload) == 40);
static_assert(sizeof(HistorySlot) % 8 == 0, "slots keep their state word 8-byte aligned");

constexpr uint64_t history_format_offset(uint32_t index) {
    return sizeof(HistoryFileHeader) + uint64_t{index} * sizeof(HistoryFormatEntry);
}

constexpr uint64_t history_slot_offset(uint32_t index) {
    return history_format_offset(kHistoryFormatSlots) + uint64_t{index} * sizeof(HistorySlot);
}

// Bytes of a file with `slot_count` slots.
constexpr uint64_t history_file_size(uint32_t slot_count) { return history_slot_offset(slot_count); }

// The checksum of the file: a word-at-a-time rotate-xor-multiply hash
// continued from `seed` (three instructions per 8 bytes), then one final
// mix. A tail shorter than a word is read as the last 8 bytes of the data
// (overlapping the word before).
constexpr uint64_t kHistoryHashMultiplier = 0x9e3779b97f4a7c15ull;

inline uint64_t history_hash_mix(uint64_t hash, uint64_t word) {
    return (std::rotl(hash, 23) ^ word) * kHistoryHashMultiplier;
}

inline uint32_t history_hash_finish(uint64_t hash) {
    hash ^= hash >> 31;
    hash *= kHistoryHashMultiplier;
    return static_cast<uint32_t>(hash >> 32);
}

// The words of data[0, length) mixed into `hash`, two at a time while they
// last. The length itself is not mixed in: the caller's fields hold it.
inline uint64_t history_hash_words(const void *data, size_t length, uint64_t hash) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint64_t word, next;
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        __builtin_memcpy(&word, bytes + i, 8);
        __builtin_memcpy(&next, bytes + i + 8, 8);
        hash = history_hash_mix(history_hash_mix(hash, word), next);
    }
    if (i + 8 <= length) {
        __builtin_memcpy(&word, bytes + i, 8);
        hash = history_hash_mix(hash, word);
        i += 8;
    }
    if (i < length) {
        word = 0;
        if (length >= 8) __builtin_memcpy(&word, bytes + length - 8, 8);
        else
            for (size_t k = 0; k < length; ++k) word |= uint64_t{bytes[k]} << (8 * k);
        hash = history_hash_mix(hash, word);
    }
    return hash;
}

inline uint32_t history_hash(const void *data, size_t length, uint64_t seed) {
    return history_hash_finish(history_hash_words(data, length, history_hash_mix(seed, length)));
}

}  // namespace platform::trace

#endif
