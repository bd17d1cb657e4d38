// The event-history ring over real files in a temporary folder: order and
// wrap-around, bounded records, concurrent writers (threads and a forked
// process), damaged slots, re-initialisation of bad files and refusal of
// files that are not plain regular files.
#include "history_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <latch>
#include <map>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "trace_test_support.h"

namespace platform::trace {
namespace {

using trace_test::TempDir;

std::string text_of(const HistoryRecord &record) { return std::string(record.payload.begin(), record.payload.end()); }

// Stores the characters without a closing NUL, so text_of gives back exactly what went in.
bool append_text(HistoryRing &ring, uint32_t event_class, const std::string &text) {
    return ring.append(event_class, text.data(), static_cast<uint32_t>(text.size()));
}

// Returns a value, so it can't use ASSERT, which needs a void function; a failed open is reported
// here with its reason, and the caller has to check the pointer before using it.
std::unique_ptr<HistoryRing> open_writer(const std::string &path, uint32_t slots) {
    std::string error;
    auto ring = HistoryRing::open_for_append(path, slots, &error);
    EXPECT_NE(ring, nullptr) << error;
    return ring;
}

// Writes through a descriptor of its own, past the ring's code, the way another process would.
// Without O_TRUNC or O_CREAT the other bytes stay as they are and a missing file is a failure. A
// failed ASSERT leaves only this helper, not the test that called it.
void write_at(const std::string &path, uint64_t offset, const void *data, size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
}

uint64_t slot_offset(uint32_t index) { return history_slot_offset(index); }

// A payload that names its writer and number and whose every byte can be
// checked, so a record mixed from two writers shows.
std::string patterned_payload(uint32_t writer, uint32_t number) {
    // The length runs from 8 to 207 bytes and depends on writer and number. Writer 2, number 5
    // gives 8 + 19 = 27 bytes, and its byte 8 is 62 + 5 + 8 = 75. A length from one record with
    // bytes from another therefore shows too.
    std::string payload(8 + (writer * 7 + number) % 200, '\0');
    std::memcpy(payload.data(), &writer, 4);
    std::memcpy(payload.data() + 4, &number, 4);
    for (size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<char>((writer * 31 + number + i) & 0xff);
    return payload;
}

// The (writer, number) of an intact patterned payload; writer ~0u otherwise.
std::pair<uint32_t, uint32_t> decode_payload(const HistoryRecord &record) {
    const std::pair<uint32_t, uint32_t> bad{~0u, 0};
    if (record.payload.size() < 8) return bad;
    uint32_t writer, number;
    std::memcpy(&writer, record.payload.data(), 4);
    std::memcpy(&number, record.payload.data() + 4, 4);
    // Builds the payload again from the two numbers it claims and compares all of it, length
    // included. A damaged writer or number field leads to another pattern and so fails here as
    // well.
    if (text_of(record) != patterned_payload(writer, number)) return bad;
    return {writer, number};
}

// Record n goes to slot (n - 1) % 4, so after ten records the slots hold 9, 10, 7, 8 in file
// order. The reader has to put them back in order of their numbers, 7 to 10.
TEST(HistoryRingTest, WrapAroundKeepsTheNewestRecordsOldestFirst) {
    TempDir dir;
    auto ring = open_writer(dir.file("history"), 4);
    ASSERT_TRUE(ring);
    timespec before{}, after{};
    // The two clock readings bracket the appends, so the stored times can be checked without
    // knowing them. Only whole seconds are compared; the nanoseconds are just held to their range
    // below one second.
    clock_gettime(CLOCK_REALTIME, &before);
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(append_text(*ring, 0x730000, "record " + std::to_string(i)));
    clock_gettime(CLOCK_REALTIME, &after);

    const auto records = ring->records();
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t sequence = 7 + i;
        EXPECT_EQ(records[i].sequence, sequence);
        EXPECT_EQ(text_of(records[i]), "record " + std::to_string(sequence));
        EXPECT_EQ(records[i].event_class, 0x730000u);
        EXPECT_EQ(records[i].pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(records[i].full_length, records[i].payload.size());
        EXPECT_GE(records[i].time_sec, before.tv_sec);
        EXPECT_LE(records[i].time_sec, after.tv_sec);
        EXPECT_LT(records[i].time_nsec, 1000000000u);
    }
}

TEST(HistoryRingTest, RecordsOutliveTheWriterAndNumberingContinues) {
    TempDir dir;
    // The inner scope destroys the first ring before the second one opens, so what the second
    // finds can only have come from the file.
    const std::string path = dir.file("history");
    {
        auto first = open_writer(path, 8);
        ASSERT_TRUE(first);
        ASSERT_TRUE(append_text(*first, 1, "one"));
        ASSERT_TRUE(append_text(*first, 1, "two"));
    }
    auto second = open_writer(path, 8);
    ASSERT_TRUE(second);
    ASSERT_TRUE(append_text(*second, 2, "three"));

    std::string error;
    auto reader = HistoryRing::open_for_read(path, &error);
    ASSERT_NE(reader, nullptr) << error;
    const auto records = reader->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(text_of(records[0]), "one");
    EXPECT_EQ(text_of(records[2]), "three");
    // The second writer takes its number from the file: it continues at 3 where a counter of its
    // own would begin again at 1.
    EXPECT_EQ(records[2].sequence, 3u);
    EXPECT_FALSE(append_text(*reader, 1, "read-only")) << "a reader must not write";
}

// The lengths sit on both sides of the payload limit. A longer record is still accepted: its first
// kHistoryMaxPayload bytes are kept and full_length goes on saying what was asked for. The 16
// slots are more than the six records, so none is overwritten before the check.
TEST(HistoryRingTest, RecordLengthsAreBoundedBySlotPayload) {
    struct Case {
        uint32_t length;
        uint32_t kept;
    };
    const Case cases[] = {
        {0, 0}, {1, 1}, {kHistoryMaxPayload - 1, kHistoryMaxPayload - 1}, {kHistoryMaxPayload, kHistoryMaxPayload},
        {kHistoryMaxPayload + 1, kHistoryMaxPayload}, {5000, kHistoryMaxPayload},
    };
    TempDir dir;
    auto ring = open_writer(dir.file("history"), 16);
    ASSERT_TRUE(ring);
    std::string source(5000, '\0');
    // Since 13 is odd, the byte values repeat only after 256 positions, so a kept piece that was
    // shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 13);
    for (const Case &c : cases) ASSERT_TRUE(ring->append(9, source.data(), c.length)) << c.length;

    const auto records = ring->records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(cases[i].length));
        EXPECT_EQ(records[i].full_length, cases[i].length);
        EXPECT_EQ(text_of(records[i]), source.substr(0, cases[i].kept));
    }
}

// A null pointer is refused only when a length claims there is data behind it. With length 0 it is
// a valid empty record, and the single record at the end shows that the refused call stored
// nothing.
TEST(HistoryRingTest, NullRecordWithLengthIsRefused) {
    TempDir dir;
    auto ring = open_writer(dir.file("history"), 4);
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->append(1, nullptr, 4));
    EXPECT_TRUE(ring->append(1, nullptr, 0));
    const auto records = ring->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].payload.empty());
}

// Waits (bounded) for `child`; kills it when it does not end in time.
int wait_child(pid_t child) {
    // 3000 tries of 10 ms wait about 30 seconds. The result is the child's exit code, 128 when a
    // signal ended it, or -1 when it had to be killed, so a caller expecting 0 fails in each of
    // the bad cases.
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    // SIGKILL can't be caught, so this blocking wait ends; it collects the child, which would
    // otherwise stay as a zombie until the test program exits.
    waitpid(child, nullptr, 0);
    return -1;
}

// Eight threads share one ring while another process writes through its own. The 5000 records fit
// into 8192 slots with room for the numbers that leases leave unused, so no record is overwritten
// and each missing one is a real loss.
TEST(HistoryRingTest, ConcurrentThreadsAndAForkedProcessLoseNoRecord) {
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kPerThread = 500;
    constexpr uint32_t kChildWriter = 100;
    constexpr uint32_t kPerChild = 1000;
    constexpr uint32_t kTotal = kThreads * kPerThread + kPerChild;
    TempDir dir;
    const std::string path = dir.file("history");
    auto ring = open_writer(path, 8192);
    ASSERT_TRUE(ring);

    // The pipe is the start signal between the processes, as the latch below works only among the
    // threads of one of them.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    // The fork comes before the threads are started: a child gets only the thread that called
    // fork, and a lock held by another thread at that moment would stay held in the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // the other process opens the file by its path, as a tool would
        close(start[1]);
        // Wakes on the byte from the parent, or on the hang-up when the parent's write end closes.
        // The child closed its own copy of that end first, as otherwise the hang-up could not
        // come. After 10 seconds it goes on anyway.
        pollfd wait_start{start[0], POLLIN, 0};
        poll(&wait_start, 1, 10 * 1000);
        auto own = HistoryRing::open_for_append(path, 8192, nullptr);
        // The child reports through exit codes, since a failed assertion here would not reach the
        // parent's test result. _exit also skips the destructors of the objects copied by the
        // fork, such as the parent's ring and the temporary folder.
        if (!own) _exit(2);
        for (uint32_t i = 0; i < kPerChild; ++i) {
            const std::string payload = patterned_payload(kChildWriter, i);
            if (!own->append(7, payload.data(), static_cast<uint32_t>(payload.size()))) _exit(3);
        }
        _exit(0);
    }
    close(start[0]);

    // One place more than there are threads: the main thread takes the last one, after it has sent
    // the child its byte, so no thread starts appending before that.
    std::latch go(kThreads + 1);
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const std::string payload = patterned_payload(t, i);
                // Failures are only counted here and judged after the join, which keeps the
                // threads running to their end even when an append fails.
                if (!ring->append(7, payload.data(), static_cast<uint32_t>(payload.size()))) ++failures;
            }
        });
    }
    ASSERT_EQ(write(start[1], "g", 1), 1);
    close(start[1]);
    go.arrive_and_wait();
    for (auto &thread : threads) thread.join();
    // Waits for the child before reading, so that its 1000 records are complete in the file; exit
    // code 2 means it could not open the ring, 3 that an append failed.
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(failures.load(), 0u);

    // Read through the parent's ring, which has to show the child's records too: both rings work
    // on the same file.
    const auto records = ring->records();
    ASSERT_EQ(records.size(), kTotal);
    std::map<uint32_t, std::set<uint32_t>> seen;
    for (size_t i = 0; i < records.size(); ++i) {
        // Leases leave gaps in the numbering, never a number twice.
        if (i > 0) {
            EXPECT_GT(records[i].sequence, records[i - 1].sequence);
        }
        const auto [writer, number] = decode_payload(records[i]);
        ASSERT_NE(writer, ~0u) << "damaged record " << records[i].sequence;
        // insert reports false for a number that is already in the set, so one record read twice,
        // or stored twice, fails here. Together with the set sizes below this proves that each
        // payload is there exactly once.
        EXPECT_TRUE(seen[writer].insert(number).second) << "duplicate " << writer << "/" << number;
        EXPECT_EQ(records[i].pid, static_cast<uint32_t>(writer == kChildWriter ? child : getpid()));
    }
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), kPerThread) << "thread " << t;
    EXPECT_EQ(seen[kChildWriter].size(), kPerChild);
}

// 16000 records go through 32 slots, 500 laps, so writers keep meeting on the same slots.
// Afterwards the ring must hold exactly the numbers 15969 to 16000, each with a payload from a
// single writer.
TEST(HistoryRingTest, WritersLappingASmallRingLeaveTheNewestRecordsIntact) {
    constexpr uint32_t kSlots = 32;
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kPerThread = 2000;
    TempDir dir;
    auto ring = open_writer(dir.file("history"), kSlots);
    ASSERT_TRUE(ring);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const std::string payload = patterned_payload(t, i);
                // The result is not checked here; a lost record would show below, because the
                // newest number would then not be 16000 or a slot would be missing.
                ring->append(3, payload.data(), static_cast<uint32_t>(payload.size()));
            }
        });
    }
    for (auto &thread : threads) thread.join();

    const auto records = ring->records();
    ASSERT_EQ(records.size(), kSlots);
    const uint64_t last = uint64_t{kThreads} * kPerThread;
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sequence, last - kSlots + 1 + i);
        EXPECT_NE(decode_payload(records[i]).first, ~0u) << "damaged record " << records[i].sequence;
    }
}

// Damages three of four records in different ways and leaves the first. The reader must pass over
// each of them on its own and still return the good ones around them.
TEST(HistoryRingTest, ReaderSkipsTornBusyAndMisplacedSlots) {
    TempDir dir;
    const std::string path = dir.file("history");
    auto ring = open_writer(path, 8);
    ASSERT_TRUE(ring);
    // The four texts become records 1 to 4 in slots 0 to 3, so each damage below picks its slot by
    // the record's number less one.
    for (const char *text : {"kept", "flipped", "busy", "misplaced"}) ASSERT_TRUE(append_text(*ring, 1, text));

    const uint8_t flipped = 'X';
    write_at(path, slot_offset(1) + offsetof(HistorySlot, payload), &flipped, 1);  // payload no longer matches
    // The number is the first field of a slot, so writing eight bytes at the slot's start replaces
    // it and leaves the rest.
    const uint64_t busy = 3 | kSlotBusy;
    write_at(path, slot_offset(2), &busy, sizeof(busy));  // a writer died half-way
    // In a ring of 8, number 6 belongs to slot 5, not to slot 3 where it is put. A reader that
    // trusted the number alone would return a record under a wrong place in the order.
    const uint64_t elsewhere = 6;
    write_at(path, slot_offset(3), &elsewhere, sizeof(elsewhere));  // number of another slot

    auto records = ring->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(text_of(records[0]), "kept");

    // Damaged slots don't disturb the writer: it goes on with number 5 in slot 4.
    ASSERT_TRUE(append_text(*ring, 1, "after"));
    records = ring->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(text_of(records[1]), "after");
    EXPECT_EQ(records[1].sequence, 5u);
}

HistorySlot read_slot(const std::string &path, uint32_t index) {
    // Starts zeroed, so a failed read, which is only reported here, hands the caller a slot of
    // zeros instead of leftover memory.
    HistorySlot slot{};
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &slot, sizeof(slot), static_cast<off_t>(slot_offset(index))), static_cast<ssize_t>(sizeof(slot)));
    close(fd);
    return slot;
}

// A slot's checksum as the file format defines it: the committed number,
// bytes 8..31 as three words, full_length, then the kept payload. Lets a test
// forge a slot that is consistent but for the one thing it tests.
uint32_t format_checksum(const HistorySlot &slot) {
    // Bytes 0 to 7 are the number, which is taken from the field instead, as the start of the
    // hash. The words are copied with memcpy because reading the struct through a uint64_t pointer
    // would break the aliasing rules.
    uint64_t words[3];
    std::memcpy(words, reinterpret_cast<const unsigned char *>(&slot) + 8, sizeof(words));
    uint64_t hash = history_hash_mix(slot.sequence, words[0]);
    hash = history_hash_mix(history_hash_mix(hash, words[1]), words[2]);
    hash = history_hash_mix(hash, uint64_t{slot.full_length});
    // Reads slot.length bytes of the payload, so a test that changes the length has to keep it
    // within the payload array. Only the kept bytes count; what an older, longer record left
    // behind them does not.
    return history_hash_finish(history_hash_words(slot.payload, slot.length, hash));
}

// A record's lengths are part of what its checksum covers, and a length
// kept that is larger than the length asked for is damage even when the
// checksum agrees. The cases that stay intact show that the forged
// checksums are the file's own.
TEST(HistoryRingTest, ReaderChecksTheLengthsOfASlot) {
    struct Case {
        const char *name;
        void (*change)(HistorySlot *slot);
        bool rechecksum;  // the checksum is made to match the changed slot
        bool intact;
    };
    // The record under change is "changed", with both lengths 7. A full_length of 5000 is
    // plausible, as for a record that was cut, and passes once the checksum agrees. A full_length
    // of 6 claims that more was kept than was asked for, and no checksum makes that valid.
    const Case cases[] = {
        {"a payload byte, checksum made to match", [](HistorySlot *s) { s->payload[0] = 'X'; }, true, true},
        {"full_length above length (a cut record), checksum made to match",
         [](HistorySlot *s) { s->full_length = 5000; }, true, true},
        {"full_length changed, checksum left", [](HistorySlot *s) { s->full_length = 5000; }, false, false},
        {"full_length below length, checksum made to match", [](HistorySlot *s) { s->full_length = s->length - 1; },
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("history");
        auto ring = open_writer(path, 4);
        ASSERT_TRUE(ring);
        ASSERT_TRUE(append_text(*ring, 1, "kept"));
        ASSERT_TRUE(append_text(*ring, 1, "changed"));
        HistorySlot slot = read_slot(path, 1);
        // Checked before the change: if this test's formula differed from the writer's, the cases
        // that expect damage would pass for the wrong reason.
        EXPECT_EQ(format_checksum(slot), slot.checksum) << "the file's checksum as the test computes it";
        c.change(&slot);
        if (c.rechecksum) slot.checksum = format_checksum(slot);
        write_at(path, slot_offset(1), &slot, sizeof(slot));

        // The file is changed under the open ring, and that same ring must see the new bytes. The
        // untouched first record has to come back in each case, and a rejected slot is counted in
        // damaged rather than dropped without a trace.
        const HistoryReading reading = ring->read();
        ASSERT_EQ(reading.records.size(), c.intact ? 2u : 1u);
        EXPECT_EQ(reading.damaged, c.intact ? 0u : 1u);
        EXPECT_EQ(text_of(reading.records[0]), "kept");
        if (c.intact) {
            EXPECT_EQ(reading.records[1].payload, std::vector<uint8_t>(slot.payload, slot.payload + slot.length));
            EXPECT_EQ(reading.records[1].full_length, slot.full_length);
        }
    }
}

// Overwrites the shared counter from which writers take their numbers, while a ring may have the
// file open.
void set_next_sequence(const std::string &path, uint64_t next) {
    write_at(path, offsetof(HistoryFileHeader, next_sequence), &next, sizeof(next));
}

// With the counter back at 2, a writer that believed it would store number 2 in slot 1 and so
// overwrite record 6, one of the newest. It must go on from the highest number it has used itself:
// 7, which goes to slot 2 and replaces record 3.
TEST(HistoryRingTest, ACounterSetBackDoesNotMakeAWriterReuseNumbers) {
    TempDir dir;
    const std::string path = dir.file("history");
    auto ring = open_writer(path, 4);
    ASSERT_TRUE(ring);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(append_text(*ring, 1, "record " + std::to_string(i)));
    set_next_sequence(path, 2);  // damage, or another process that re-initialised the file
    EXPECT_TRUE(append_text(*ring, 1, "seven"));

    const auto records = ring->records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].sequence, 4u);
    EXPECT_EQ(text_of(records[2]), "record 6");
    EXPECT_EQ(records[3].sequence, 7u);
    EXPECT_EQ(text_of(records[3]), "seven");
}

// A busy mark whose owner is gone is never cleared by that owner. If later writers waited for it
// or passed over the slot, its place in the ring would be lost for good.
TEST(HistoryRingTest, ASlotLeftBusyByADeadWriterIsTakenOver) {
    TempDir dir;
    const std::string path = dir.file("history");
    auto ring = open_writer(path, 4);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(append_text(*ring, 1, "one"));
    const uint64_t dead = 2 | kSlotBusy;  // number 2 claimed, never committed
    write_at(path, slot_offset(1), &dead, sizeof(dead));
    // (6 - 1) % 4 is slot 1, the one marked busy. Numbers 3 to 5 are left out, so the ring ends up
    // with records 1 and 6 only and a gap between them is no damage.
    set_next_sequence(path, 6);  // the next record, 6, goes to the same slot

    ASSERT_TRUE(append_text(*ring, 1, "six"));
    const auto records = ring->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].sequence, 6u);
    EXPECT_EQ(text_of(records[1]), "six");
}

// Damage done to a valid 8-slot file with two records.
struct BadFile {
    // The damage functions are lambdas without captures, which convert to plain function pointers,
    // and read_error is a piece of the message, not all of it.
    const char *name;
    void (*damage)(const std::string &path);
    const char *read_error;
};

void write_header_field(const std::string &path, size_t offset, uint64_t value, size_t width) {
    // Writes the first `width` bytes of the 64-bit value as they lie in memory; on a little-endian
    // machine those are the low ones, so a width of 4 fills a 32-bit field and leaves the next
    // field alone.
    write_at(path, offset, &value, width);
}

// Each entry changes one thing in an otherwise valid file, so that one check of the header or of
// the size has to catch it. The last entry keeps a good header that promises 8 slots and shortens
// the file to three.
const BadFile kBadFiles[] = {
    {"empty", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, "too short"},
    {"shorter than a header",
     [](const std::string &p) { trace_test::write_file(p, "0123456789"); }, "too short"},
    {"foreign magic", [](const std::string &p) { write_at(p, 0, "NOTAHIST", 8); }, "not a trace history file"},
    {"an earlier version, whose records carry their text formatted",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, version), 1, 4); },
     "version 1, expected 3"},
    {"the version before, whose checksums are another hash",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, version), 2, 4); },
     "version 2, expected 3"},
    {"format table counted beyond its slots",
     [](const std::string &p) {
         // One more than the table has places, the smallest count that is out of range.
         write_header_field(p, offsetof(HistoryFileHeader, format_count), kHistoryFormatSlots + 1, 4);
     },
     "header is corrupt"},
    {"format table of another size",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, format_slots), 16, 4); },
     "header is corrupt"},
    {"other slot size",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, slot_size), 1000, 4); },
     "corrupt"},
    {"no slots",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, slot_count), 0, 4); },
     "corrupt"},
    {"too many slots",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, slot_count), 1u << 20, 4); },
     "corrupt"},
    {"sequence counter busy",
     [](const std::string &p) { write_header_field(p, offsetof(HistoryFileHeader, next_sequence), kSlotBusy, 8); },
     "corrupt"},
    {"cut after three slots",
     [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(slot_offset(3))), 0); },
     "truncated"},
};

// The two ways of opening treat a bad file differently. A reader refuses it with a reason and must
// not alter a byte; a writer, on a file it may use, starts it afresh and gives up the old records.
TEST(HistoryRingTest, BadFilesAreRefusedByReadersAndReinitialisedByWriters) {
    for (const BadFile &bad : kBadFiles) {
        SCOPED_TRACE(bad.name);
        TempDir dir;
        const std::string path = dir.file("history");
        {
            auto ring = open_writer(path, 8);
            ASSERT_TRUE(ring);
            ASSERT_TRUE(append_text(*ring, 1, "old one"));
            ASSERT_TRUE(append_text(*ring, 1, "old two"));
        }
        bad.damage(path);
        // Taken after the damage and before the reader opens, to be compared byte for byte with
        // what the reader leaves.
        const std::string damaged = trace_test::read_file(path);

        std::string error;
        EXPECT_EQ(HistoryRing::open_for_read(path, &error), nullptr);
        EXPECT_NE(error.find(bad.read_error), std::string::npos) << error;
        EXPECT_EQ(trace_test::read_file(path), damaged) << "a reader changed the file";

        auto ring = open_writer(path, 8);
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->slot_count(), 8u);
        EXPECT_TRUE(ring->records().empty());
        ASSERT_TRUE(append_text(*ring, 1, "new"));
        auto reader = HistoryRing::open_for_read(path, &error);
        ASSERT_NE(reader, nullptr) << error;
        const auto records = reader->records();
        ASSERT_EQ(records.size(), 1u);
        // Numbering starts again at 1, so nothing of the old counter is carried over into the new
        // file.
        EXPECT_EQ(records[0].sequence, 1u);
        EXPECT_EQ(text_of(records[0]), "new");
    }
}

// What happens to a writer's file behind its back: log rotation cutting it
// (copytruncate), replacing it (create a new one, rename it over), moving it
// away, removing it.
struct FileChange {
    const char *name;
    void (*change)(const TempDir &dir, const std::string &path);
    bool before_kept;  // the record written before the change is still at the path
};

// The cut cases keep the same file under the path, while the others leave the writer's open
// descriptor on a file that the path no longer names. The copy is itself a valid ring, so the
// writer has to join it and keep the record it holds, not initialise it.
const FileChange kFileChanges[] = {
    {"cut to nothing", [](const TempDir &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, false},
    {"cut inside the first slot",
     [](const TempDir &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), slot_offset(0) + 9), 0); }, false},
    {"cut to its header",
     [](const TempDir &, const std::string &p) { ASSERT_EQ(truncate(p.c_str(), slot_offset(0)), 0); }, false},
    {"replaced by another file",
     [](const TempDir &d, const std::string &p) {
         // rename puts the new file over the old name in one step, so at no moment is the path
         // without a file.
         trace_test::write_file(d.file("new"), "a rotated log\n");
         ASSERT_EQ(rename(d.file("new").c_str(), p.c_str()), 0);
     },
     false},
    {"replaced by a copy of itself",
     [](const TempDir &d, const std::string &p) {
         trace_test::write_file(d.file("copy"), trace_test::read_file(p));
         ASSERT_EQ(rename(d.file("copy").c_str(), p.c_str()), 0);
     },
     true},
    {"moved away", [](const TempDir &d, const std::string &p) { ASSERT_EQ(rename(p.c_str(), d.file("old").c_str()), 0); },
     false},
    {"removed", [](const TempDir &, const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false},
};

// The first append after the change must already land in the file at the path. Writing on into the
// old descriptor would succeed too, but the records would sit in a file that nobody finds by its
// path.
TEST(HistoryRingTest, AWriterGoesOnIntoThePathWhenItsFileIsCutReplacedOrRemoved) {
    for (const FileChange &change : kFileChanges) {
        SCOPED_TRACE(change.name);
        TempDir dir;
        const std::string path = dir.file("history");
        // Declared after the folder and so destroyed before it, which ends the capture while its
        // file's folder still exists.
        trace_test::StderrCapture said(dir.file("stderr"));
        auto ring = open_writer(path, 8);
        ASSERT_TRUE(ring);
        ASSERT_TRUE(append_text(*ring, 1, "before"));
        change.change(dir, path);
        ASSERT_TRUE(append_text(*ring, 1, "after"));
        ASSERT_TRUE(append_text(*ring, 1, "after again"));
        EXPECT_TRUE(ring->usable());

        std::string error;
        // Reads with a fresh reader by the path, not through the writer, since the question is
        // what another program finds there.
        auto reader = HistoryRing::open_for_read(path, &error);
        ASSERT_NE(reader, nullptr) << error;
        const HistoryReading reading = reader->read();
        EXPECT_FALSE(reading.cut);
        EXPECT_EQ(reading.damaged, 0u);
        std::vector<std::string> texts;
        for (const auto &record : reading.records) texts.push_back(text_of(record));
        std::vector<std::string> expected{"after", "after again"};
        if (change.before_kept) expected.insert(expected.begin(), "before");
        EXPECT_EQ(texts, expected);
        ASSERT_EQ(reading.records.size(), expected.size());
        // The first record had number 1. In a file made anew the next one must be above 1, because
        // the writer remembers its own numbers; where the old record was kept, it is itself the
        // front with number 1, hence the bound 0.
        EXPECT_GT(reading.records.front().sequence, change.before_kept ? 0u : 1u) << "numbering goes on";
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), history_file_size(8)) << "the file is whole again";
        EXPECT_EQ(said.text(), "");
    }
}

// A directory at the path can be neither written nor replaced, so the writer gives up for good.
// Five appends fail but standard error gets one line: the trace must not flood the log of the
// program it serves.
TEST(HistoryRingTest, AWriterWhosePathBecomesUnusableStopsWithOneLine) {
    TempDir dir;
    const std::string path = dir.file("history");
    trace_test::StderrCapture said(dir.file("stderr"));
    auto ring = open_writer(path, 8);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(append_text(*ring, 1, "before"));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(append_text(*ring, 1, "after"));
    EXPECT_FALSE(ring->usable());
    // A stopped ring has nothing to read either, although the first append did succeed.
    EXPECT_TRUE(ring->records().empty());
    EXPECT_EQ(said.text(), "trace history: " + path + ": is not a regular file; refusing it; recording nothing\n");
}

// The reader opens while the file is whole, so the size check at the open can't catch the cut;
// read() itself has to notice it, set the cut flag and return the records whose slots are
// complete.
TEST(HistoryRingTest, AReaderSurvivesItsFileCutUnderIt) {
    struct Case {
        uint64_t cut_at;
        size_t intact;
    };
    // A cut 10 bytes into slot 2 leaves slots 0 and 1 whole, hence two records. A cut 3 bytes into
    // slot 0 leaves only the header, and a cut at 0 not even that.
    const Case cases[] = {{slot_offset(2) + 10, 2}, {slot_offset(0) + 3, 0}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut_at));
        TempDir dir;
        const std::string path = dir.file("history");
        {
            auto ring = open_writer(path, 8);
            ASSERT_TRUE(ring);
            for (int i = 1; i <= 5; ++i) ASSERT_TRUE(append_text(*ring, 1, "record " + std::to_string(i)));
        }
        std::string error;
        auto reader = HistoryRing::open_for_read(path, &error);
        ASSERT_NE(reader, nullptr) << error;
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.cut_at)), 0);
        const HistoryReading reading = reader->read();
        EXPECT_TRUE(reading.cut);
        ASSERT_EQ(reading.records.size(), c.intact);
        for (size_t i = 0; i < c.intact; ++i) EXPECT_EQ(text_of(reading.records[i]), "record " + std::to_string(i + 1));
    }
}

// The child inherits the parent's ring object, including the lease of numbers taken at the append
// before the fork. If both went on using that lease, they would store different records under the
// same numbers and overwrite each other. The 601 records fit into 4096 slots, so each loss shows.
TEST(HistoryRingTest, AForkedChildWritingThroughItsParentsRingLosesNothing) {
    constexpr uint32_t kEach = 300;
    TempDir dir;
    const std::string path = dir.file("history");
    auto ring = open_writer(path, 4096);  // leases of several numbers
    ASSERT_TRUE(ring);
    ASSERT_TRUE(append_text(*ring, 1, "before the fork"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const uint32_t writer = child == 0 ? 1 : 0;
    // Both processes run this loop at the same time, each with its own writer number. The child
    // reports a failure by its exit code, the parent through the test.
    for (uint32_t i = 0; i < kEach; ++i) {
        const std::string payload = patterned_payload(writer, i);
        if (!ring->append(7, payload.data(), static_cast<uint32_t>(payload.size()))) {
            if (child == 0) _exit(3);
            ADD_FAILURE() << "append " << i;
        }
    }
    if (child == 0) _exit(0);
    ASSERT_EQ(wait_child(child), 0);

    const auto records = ring->records();
    ASSERT_EQ(records.size(), 1 + 2 * kEach);
    std::map<uint32_t, std::set<uint32_t>> seen;
    // Starts at 1 because the first record is the plain text from before the fork, which has no
    // writer and number to decode.
    for (size_t i = 1; i < records.size(); ++i) {
        const auto [who, number] = decode_payload(records[i]);
        ASSERT_NE(who, ~0u) << "damaged record " << records[i].sequence;
        EXPECT_TRUE(seen[who].insert(number).second);
        // The process id has to be the child's for its own records: a ring that remembered the id
        // from before the fork would put the parent's there.
        EXPECT_EQ(records[i].pid, static_cast<uint32_t>(who == 1 ? child : getpid()));
    }
    EXPECT_EQ(seen[0].size(), kEach);
    EXPECT_EQ(seen[1].size(), kEach);
}

// The slot count asked for applies only when a file is made. Changing it on an existing file would
// move records to other slots, since a record's place depends on the count, so the 64 asked for
// here gives way to the 8 in the file.
TEST(HistoryRingTest, AValidFileKeepsItsSlotCountAndRecords) {
    TempDir dir;
    const std::string path = dir.file("history");
    {
        auto ring = open_writer(path, 8);
        ASSERT_TRUE(ring);
        ASSERT_TRUE(append_text(*ring, 1, "kept"));
    }
    auto ring = open_writer(path, 64);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->slot_count(), 8u);
    ASSERT_EQ(ring->records().size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), history_file_size(8));
}

// The missing folders on the way are made open to the owner alone, and the file likewise. The mask
// 07777 takes in the setuid, setgid and sticky bits as well, so none of them may be set. The file
// has its full size before the first record.
TEST(HistoryRingTest, CreatesMissingFoldersAndAPrivateFile) {
    TempDir dir;
    const std::string path = dir.file("run/vorlan/trace-history");
    auto ring = open_writer(path, 16);
    ASSERT_TRUE(ring);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("run/vorlan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), history_file_size(16));
}

// Both ways of opening must refuse these. A fifo would also make an ordinary blocking open wait
// until somebody opens its other end, so that case shows as well that the open returns.
TEST(HistoryRingTest, RefusesWhatIsNotAPlainRegularFile) {
    struct Case {
        const char *name;
        void (*make)(const TempDir &dir);
        const char *error;
    };
    const Case cases[] = {
        {"symbolic link to a history",
         [](const TempDir &d) {
             // The ring returned is dropped at once and leaves a valid file behind. The link's
             // target is thus beyond reproach, and the refusal can only be about the link.
             HistoryRing::open_for_append(d.file("real"), 4, nullptr);
             ASSERT_EQ(symlink(d.file("real").c_str(), d.file("history").c_str()), 0);
         },
         "symbolic link"},
        {"directory", [](const TempDir &d) { ASSERT_EQ(mkdir(d.file("history").c_str(), 0700), 0); },
         "not a regular file"},
        {"fifo", [](const TempDir &d) { ASSERT_EQ(mkfifo(d.file("history").c_str(), 0600), 0); },
         "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        std::string error;
        EXPECT_EQ(HistoryRing::open_for_append(dir.file("history"), 4, &error), nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Cleared so that the writer's message can't stand in for one the reader failed to give.
        error.clear();
        EXPECT_EQ(HistoryRing::open_for_read(dir.file("history"), &error), nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Files a writer must not adopt, judged on the opened descriptor: another
// name of some other file (its hard link), one that group or others may
// write, one of another user. The writer records nothing and leaves the file
// exactly as it was; a reader opens it and says why it would not trust it.
TEST(HistoryRingTest, AWriterRefusesFilesItCannotTrustAndLeavesThemAlone) {
    struct Case {
        const char *name;
        bool needs_root;
        void (*make)(const TempDir &dir, const std::string &path);
        std::string writer_says;  // after "<path>: "
        std::string reader_says;  // empty: a reader trusts it
    };
    // The message names the user id of the running process, so the expected text has to be put
    // together at run time.
    const std::string uid = std::to_string(geteuid());
    const Case cases[] = {
        {"hard link to another file", false,
         [](const TempDir &d, const std::string &p) {
             trace_test::write_file(d.file("precious"), "someone's file\n");
             ASSERT_EQ(link(d.file("precious").c_str(), p.c_str()), 0);
         },
         "has 2 links; refusing it", "has 2 links"},
        {"hard link to a valid ring", false,
         [](const TempDir &d, const std::string &p) {
             // The file is a complete ring of the right size, so the second link is its only flaw.
             // Unlike the short text file in the case before, a reader can open it and then report
             // its distrust.
             HistoryRing::open_for_append(d.file("other-ring"), 4, nullptr);
             ASSERT_EQ(link(d.file("other-ring").c_str(), p.c_str()), 0);
         },
         "has 2 links; refusing it", "has 2 links"},
        {"mode 0666", false,
         [](const TempDir &, const std::string &p) {
             HistoryRing::open_for_append(p, 4, nullptr);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         "is writable by group or others (mode 0666); refusing it", "is writable by group or others (mode 0666)"},
        {"writable by its group", false,
         [](const TempDir &, const std::string &p) {
             HistoryRing::open_for_append(p, 4, nullptr);
             // chmod sets the mode exactly, whatever the umask is, where a mode given at creation
             // would lose bits to it.
             ASSERT_EQ(chmod(p.c_str(), 0660), 0);
         },
         "is writable by group or others (mode 0660); refusing it", "is writable by group or others (mode 0660)"},
        {"owned by another user", true,
         [](const TempDir &, const std::string &p) {
             HistoryRing::open_for_append(p, 4, nullptr);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         "is owned by uid 65534, not by this process's uid " + uid + "; refusing it", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give a file to another user. The case is passed over with a note, not
        // failed, and the others still run.
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped \"%s\": giving a file away needs root\n", c.name);
            continue;
        }
        TempDir dir;
        const std::string path = dir.file("history");
        c.make(dir, path);
        const std::string before = trace_test::read_file(path);
        // Size, mode and owner are noted next to the contents, because a writer could also
        // "repair" a file by chmod or chown without touching a byte.
        struct stat was {};
        ASSERT_EQ(stat(path.c_str(), &was), 0);

        std::string error;
        EXPECT_EQ(HistoryRing::open_for_append(path, 4, &error), nullptr);
        EXPECT_EQ(error, path + ": " + c.writer_says);
        EXPECT_EQ(trace_test::read_file(path), before) << "the file was changed";
        struct stat now {};
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_size, was.st_size);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);

        auto reader = HistoryRing::open_for_read(path, &error);
        if (before.size() < history_file_size(4)) continue;  // not a ring: refused as such
        ASSERT_NE(reader, nullptr) << error;
        // A reader judges less strictly than a writer: a ring of another user counts as trusted
        // here, with an empty text, while a second link or write access for others is named.
        EXPECT_EQ(reader->distrust(), c.reader_says);
    }
}

// The same at a lease renewal: a writer whose path comes to name a file it
// cannot trust stops, with the one line, and leaves that file alone.
TEST(HistoryRingTest, AWriterWhosePathComesToNameAnUntrustedFileStops) {
    struct Case {
        const char *name;
        void (*change)(const TempDir &dir, const std::string &path);
        std::string says;
    };
    const Case cases[] = {
        {"replaced by a hard link to another file",
         [](const TempDir &d, const std::string &p) {
             trace_test::write_file(d.file("precious"), "someone's file\n");
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(link(d.file("precious").c_str(), p.c_str()), 0);
         },
         "has 2 links"},
        {"replaced by a file anyone may write",
         [](const TempDir &d, const std::string &p) {
             trace_test::write_file(d.file("open"), "");
             // The file is given its mode before it is renamed into place, so the path never names
             // it with another one.
             ASSERT_EQ(chmod(d.file("open").c_str(), 0666), 0);
             ASSERT_EQ(rename(d.file("open").c_str(), p.c_str()), 0);
         },
         "is writable by group or others (mode 0666)"},
        {"its own file made writable by others",
         [](const TempDir &, const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0622), 0); },
         "is writable by group or others (mode 0622)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("history");
        trace_test::StderrCapture said(dir.file("stderr"));
        auto ring = open_writer(path, 8);
        ASSERT_TRUE(ring);
        ASSERT_TRUE(append_text(*ring, 1, "before"));
        c.change(dir, path);
        const std::string changed = trace_test::read_file(path);
        // The next lease renewal (after this many records at most) looks.
        for (uint32_t i = 0; i <= kLeaseRecords; ++i) append_text(*ring, 1, "after");
        EXPECT_FALSE(ring->usable());
        // In the last case this is the writer's own ring, so even one record stored after the
        // chmod would show as a difference.
        EXPECT_EQ(trace_test::read_file(path), changed) << "the writer changed the file";
        EXPECT_EQ(said.text(), "trace history: " + path + ": " + c.says + "; refusing it; recording nothing\n");
    }
}

// A process that gives up root after its first record (snmpd -u) keeps
// recording into the ring it made, another user's file now: the owner is
// judged when the path is opened, not at each lease renewal.
TEST(HistoryRingTest, AWriterThatGivesUpRootGoesOnWithItsRing) {
    if (geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    TempDir dir;
    // 0711 lets other users pass through the folder without listing it. Without that the child
    // could not look up the path after giving up root, and the renewal would fail for a reason
    // this test is not about.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the path stays reachable for the writer
    const std::string path = dir.file("history");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto ring = HistoryRing::open_for_append(path, 8, &error);
        if (!ring || !append_text(*ring, 1, "as root")) _exit(2);
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group any more.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // Twenty records in a ring of 8 make more than two laps, so the writer has to renew its
        // lease after the change of user instead of living on numbers taken as root.
        for (int i = 0; i < 20; ++i)
            if (!append_text(*ring, 1, "as nobody")) _exit(4);
        _exit(ring->usable() ? 0 : 5);
    }
    ASSERT_EQ(wait_child(child), 0);
    std::string error;
    auto reader = HistoryRing::open_for_read(path, &error);
    ASSERT_NE(reader, nullptr) << error;
    // 21 records were written in all and the ring keeps the newest 8, so the one written as root
    // is already overwritten.
    EXPECT_EQ(reader->records().size(), 8u);
}

// Covers a path through something that is no folder, an empty path, slot counts just outside both
// ends of the range, and a reader on a missing file. The reader has to report that file and not
// create it.
TEST(HistoryRingTest, RefusesUnusablePathsAndSlotCounts) {
    TempDir dir;
    trace_test::write_file(dir.file("plain"), "x");
    std::string error;
    // "plain" is a regular file, so no folder can be made or entered under that name; the message
    // must name it, which tells the user which part of the path is in the way.
    EXPECT_EQ(HistoryRing::open_for_append(dir.file("plain/history"), 4, &error), nullptr);
    EXPECT_NE(error.find("plain"), std::string::npos) << error;
    EXPECT_EQ(HistoryRing::open_for_append("", 4, &error), nullptr);
    EXPECT_EQ(HistoryRing::open_for_append(dir.file("h"), 0, &error), nullptr);
    EXPECT_EQ(HistoryRing::open_for_append(dir.file("h"), kHistoryMaxSlots + 1, &error), nullptr);
    EXPECT_NE(error.find("slot count"), std::string::npos) << error;
    EXPECT_EQ(HistoryRing::open_for_read(dir.file("missing"), &error), nullptr);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform::trace
