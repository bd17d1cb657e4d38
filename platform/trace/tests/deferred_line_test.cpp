// Lines kept as their format and argument values (HistoryRing::append_formatted)
// read back byte for byte as the record a line formatted at once makes: the
// level word, the text cut to 511 characters and its NUL. Also: which
// formats are kept unformatted, the interned formats outliving the caller's
// memory, a full format table, and formats of a file initialised anew.
#include "history_ring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "history_line.h"
#include "trace_test_support.h"

// A null %s is one of the cases: glibc prints "(null)" for it, and so must the history.
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

using namespace platform::trace;
using trace_test::TempDir;

constexpr uint32_t kClass = 0x730000;

__attribute__((format(printf, 3, 4))) bool append_line(HistoryRing &ring, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool stored = ring.append_formatted(kClass, level, format, args);
    va_end(args);
    return stored;
}

// The payload of the same line formatted at record time: level word, the
// text formatted into 512 bytes up to its first NUL, the NUL.
__attribute__((format(printf, 1, 2))) std::vector<uint8_t> formatted_now(const char *format, ...) {
    char text[kTraceTextSize];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    va_end(args);
    const uint32_t level = 101;
    std::vector<uint8_t> payload(sizeof(level) + std::strlen(text) + 1);
    std::memcpy(payload.data(), &level, sizeof(level));
    std::memcpy(payload.data() + sizeof(level), text, std::strlen(text) + 1);
    return payload;
}

// A 16-bit field of slot `index` as the file holds it; 0xffff when unreadable.
uint16_t slot_field(const std::string &path, uint32_t index, size_t offset) {
    uint16_t value = 0xffff;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (pread(fd, &value, sizeof(value), static_cast<off_t>(history_slot_offset(index) + offset)) != sizeof(value))
            value = 0xffff;
        close(fd);
    }
    return value;
}

uint16_t kind_of_slot(const std::string &path, uint32_t index) {
    return slot_field(path, index, offsetof(HistorySlot, kind));
}

struct LineCase {
    const char *name;
    std::function<bool(HistoryRing &)> record;
    std::vector<uint8_t> expected;
    bool deferred;
};

#define LINE(name, deferred, ...)                                                                      \
    LineCase {                                                                                         \
        name, [](HistoryRing &r) { return append_line(r, 101, __VA_ARGS__); }, formatted_now(__VA_ARGS__), \
            deferred                                                                                   \
    }

const std::string kLong600(600, 'x');
const std::string kLong300a(300, 'a');
const std::string kLong300b(300, 'b');
const std::string kLong508(508, 'y');
const char kUnterminated[4] = {'w', 'x', 'y', 'z'};
const char *const kNull = nullptr;

TEST(DeferredLineTest, EveryConversionReadsBackAsTheLineFormattedAtOnce) {
    const std::vector<LineCase> cases = {
        // What the module's statements use: %d, %u and %s.
        LINE("module: %d", true, "Entering header_vorlanImageCheckOpEntry with index=%d\n", 7),
        LINE("module: %d extremes", true, "index=%d and msg_type=%d status = %d\n", INT_MIN, INT_MAX, -1),
        LINE("module: %u", true, "dropped %u pending rows not activated within %u s\n", UINT_MAX, 0u),
        LINE("module: %s and %d", true, "DEBUG  %s : Added new entry to imgCheckTable ( index = %d)\n",
             "set_vorlanImageCheckEntryStatus", -5),
        LINE("module: no conversion", true, "Entering get_vorlanImageCheckOpTable\n"),
        LINE("module: longest", true,
             "addImageCheckOpEntry refused index=%d: the store holds its limit of %u pending rows, returning "
             "SNMP_ERR_RESOURCEUNAVAILABLE from RESERVE1 of set_vorlanImageCheckEntryStatus\n",
             12, 4096u),
        LINE("%s with control bytes", true, "uri %s\n", "a\nb\tc\x01\xff"),
        LINE("%s empty", true, "[%s]", ""),
        // The other conversions, flags, widths and precisions.
        LINE("%i %x %X %o", true, "%i %x %X %o", -3, 0xbeefu, 0xbeefu, 8u),
        LINE("flags", true, "%-5d|%05d|%+d|% d|%#x|%#o|%-+6d|", 42, -42, 7, 7, 255u, 8u, 3),
        LINE("precision", true, "%.3d|%.0d|%8.4x|%.d", 5, 0, 0xabu, 0),
        LINE("string width and precision", true, "[%8s][%-8s][%.2s][%5.1s]", "abc", "abc", "abc", "abc"),
        LINE("unterminated array under a precision", true, "[%.4s]", kUnterminated),
        LINE("null string", true, "[%s][%.3s][%10s]", kNull, kNull, kNull),
        LINE("%c", true, "%c%c%5c|", 'A', '~', 'z'),
        LINE("%c of 0 ends the text", true, "ab%cde %d", 0, 5),
        LINE("%%", true, "100%% of %d%%", 3),
        LINE("hh h", true, "%hhd %hhu %hd %hu", 300, 300, 70000, 70000),
        LINE("l ll", true, "%ld %lu %lld %llu %lx", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0x1234UL),
        LINE("z j t", true, "%zu %zd %jd %ju %td", SIZE_MAX, static_cast<ssize_t>(-2), INTMAX_MIN, UINTMAX_MAX,
             static_cast<ptrdiff_t>(-3)),
        LINE("16 conversions", true, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%s", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
             13, 14, 15, "end"),
        LINE("a width of 4 digits", true, "%1000d|", 1),
        // The 511-character cut.
        LINE("a 600-character %s", true, "%s", kLong600.c_str()),
        LINE("two long %s", true, "%s%s!", kLong300a.c_str(), kLong300b.c_str()),
        LINE("cut inside a number", true, "%s=%d", kLong508.c_str(), 123456),
        LINE("cut inside padding", true, "%s%600s|", "ab", "c"),
        // Formatted at record time: conversions this does not keep raw.
        LINE("%p", false, "at %p", static_cast<const void *>(&kClass)),
        LINE("%f", false, "%f %e", 1.5, 2.25),
        LINE("%*d", false, "[%*d]", 6, 9),
        LINE("17 conversions", false, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
             13, 14, 15, 16, 17),
        LINE("a width of 5 digits", false, "%10000d|", 1),
        LINE("%ls", false, "%ls", L"wide"),
        LINE("a format of 248 characters", false,
             "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
             "0123456789012345678901234567890123456789012345%d",
             1),
    };
    TempDir dir;
    const std::string path = dir.file("history");
    std::string error;
    auto ring = HistoryRing::open_for_append(path, 64, &error);
    ASSERT_NE(ring, nullptr) << error;
    ASSERT_LE(cases.size(), 64u);
    for (const LineCase &c : cases) ASSERT_TRUE(c.record(*ring)) << c.name;

    const HistoryReading reading = ring->read();
    EXPECT_EQ(reading.damaged, 0u);
    EXPECT_EQ(reading.damaged_formats, 0u);
    ASSERT_EQ(reading.records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const HistoryRecord &record = reading.records[i];
        EXPECT_EQ(record.payload, cases[i].expected);
        EXPECT_EQ(record.full_length, cases[i].expected.size());
        EXPECT_EQ(module_record_level(record), 101u);
        EXPECT_EQ(kind_of_slot(path, static_cast<uint32_t>(record.sequence - 1)),
                  cases[i].deferred ? kRecordDeferred : kRecordRaw);
    }
}

// For formats that are not literals.
bool append_with(HistoryRing &ring, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool stored = ring.append_formatted(kClass, 101, format, args);
    va_end(args);
    return stored;
}

std::vector<std::string> texts_of(const HistoryReading &reading) {
    std::vector<std::string> texts;
    for (const HistoryRecord &r : reading.records) texts.emplace_back(r.payload.begin() + 4, r.payload.end() - 1);
    return texts;
}

// Several %s arguments share one budget, the characters that can show
// before the 511 cut: together they copy no more than that (and each no more
// than its precision), so their bytes stay inside the slot's payload and the
// slot after it is never written. Each case's record goes into the first
// slot of a two-slot ring whose second slot already holds a record.
TEST(DeferredLineTest, StringArgumentsTogetherKeepOnlyWhatCanShowBeforeTheCut) {
    const std::string a600(600, 'a'), b600(600, 'b'), c300(300, 'c'), d200(200, 'd');
    struct StringCase {
        const char *name;
        std::function<bool(HistoryRing &)> record;
        std::vector<uint8_t> expected;
        size_t argument_bytes;  // 2 per %s and 8 per %d, and the string bytes kept
    };
#define STRINGS(name, bytes, ...) \
    StringCase { name, [&](HistoryRing &r) { return append_line(r, 101, __VA_ARGS__); }, formatted_now(__VA_ARGS__), bytes }
    const std::vector<StringCase> cases = {
        STRINGS("two short strings, kept whole", 2 + 200 + 2 + 200, "%s%s", d200.c_str(), d200.c_str()),
        STRINGS("two long strings: the second keeps nothing", 2 + 511 + 2, "%s%s", a600.c_str(), b600.c_str()),
        STRINGS("three strings: the second keeps the rest of the budget", 3 * 2 + 511, "%s|%s|%s", c300.c_str(),
                c300.c_str(), c300.c_str()),
        STRINGS("precisions: the second keeps the smaller of its precision and the rest", 2 * 2 + 511, "%.400s%.400s",
                a600.c_str(), b600.c_str()),
        STRINGS("numbers beside the strings", 8 + 2 + 511 + 2 + 8, "%d %s %s %d", 7, a600.c_str(), b600.c_str(), 9),
    };
#undef STRINGS
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("history");
        std::string error;
        auto ring = HistoryRing::open_for_append(path, 2, &error);
        ASSERT_NE(ring, nullptr) << error;
        ASSERT_TRUE(append_line(*ring, 101, "first %d", 1));
        ASSERT_TRUE(append_line(*ring, 101, "neighbour %d", 2));
        ASSERT_TRUE(c.record(*ring));  // record 3, into slot 0

        EXPECT_EQ(slot_field(path, 0, offsetof(HistorySlot, length)), sizeof(HistoryDeferredHead) + c.argument_bytes);
        const HistoryReading reading = ring->read();
        EXPECT_EQ(reading.damaged, 0u);
        ASSERT_EQ(reading.records.size(), 2u);
        EXPECT_EQ(reading.records[0].sequence, 2u);
        EXPECT_EQ(reading.records[0].payload, formatted_now("neighbour %d", 2));
        EXPECT_EQ(reading.records[1].payload, c.expected);
        EXPECT_EQ(kind_of_slot(path, 0), kRecordDeferred);
    }
}

// The format is copied into the file: a record stays printable when the
// memory that held its format has changed, and the same address holding
// another format later (a library unloaded and another loaded there) gives
// that format, not the one this writer saw there first.
TEST(DeferredLineTest, InternedFormatsOutliveTheCallersMemory) {
    TempDir dir;
    std::string error;
    auto ring = HistoryRing::open_for_append(dir.file("history"), 8, &error);
    ASSERT_NE(ring, nullptr) << error;
    char format[64];
    std::strcpy(format, "first index=%d\n");
    ASSERT_TRUE(append_with(*ring, format, 1));
    ASSERT_TRUE(append_with(*ring, format, 2));
    std::strcpy(format, "second %s?\n");
    ASSERT_TRUE(append_with(*ring, format, "two"));
    std::memset(format, 'Z', sizeof(format) - 1);
    format[sizeof(format) - 1] = '\0';
    ASSERT_TRUE(append_with(*ring, format));

    const HistoryReading reading = ring->read();
    EXPECT_EQ(reading.damaged, 0u);
    EXPECT_EQ(texts_of(reading),
              (std::vector<std::string>{"first index=1\n", "first index=2\n", "second two?\n", std::string(63, 'Z')}));
}

// The writer checks a cached format's text at each use without reading
// beyond the page the caller's string starts in unless the text goes on
// there: a format ending at the very end of a page before an inaccessible
// one, later replaced at the same address by a shorter text, and a format
// crossing into the next page, later changed on that page, both read back
// as what the address held at each record.
TEST(DeferredLineTest, FormatsAtAPageEdgeAreCheckedWithoutReadingPastTheirPage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *mapped = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto *pages = static_cast<char *>(mapped);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);  // the page after the first

    TempDir dir;
    std::string error;
    auto ring = HistoryRing::open_for_append(dir.file("history"), 16, &error);
    ASSERT_NE(ring, nullptr) << error;

    const std::string at_end = "value at the end of a page=%d";
    char *edge = pages + page - (at_end.size() + 1);
    std::memcpy(edge, at_end.c_str(), at_end.size() + 1);
    ASSERT_TRUE(append_with(*ring, edge, 1));
    std::strcpy(edge, "short=%d");  // the same address, a shorter text
    ASSERT_TRUE(append_with(*ring, edge, 2));

    const std::string crossing = "a format that starts on one page and ends on the next=%d";
    ASSERT_EQ(mprotect(pages + page, page, PROT_READ | PROT_WRITE), 0);
    char *across = pages + page - 20;  // its last 37 characters and NUL on the next page
    std::memcpy(across, crossing.c_str(), crossing.size() + 1);
    ASSERT_TRUE(append_with(*ring, across, 3));
    across[30] = 'X';  // changed on the next page
    ASSERT_TRUE(append_with(*ring, across, 4));

    const HistoryReading reading = ring->read();
    EXPECT_EQ(reading.damaged, 0u);
    std::string changed = crossing;
    changed[30] = 'X';
    EXPECT_EQ(texts_of(reading), (std::vector<std::string>{"value at the end of a page=1", "short=2",
                                                           "a format that starts on one page and ends on the next=3",
                                                           changed.substr(0, changed.size() - 2) + "4"}));
    munmap(mapped, 3 * page);
}

// Distinct formats beyond the table's slots are formatted at record time;
// every record reads back.
TEST(DeferredLineTest, AFullFormatTableFormatsTheRestAtOnce) {
    TempDir dir;
    const std::string path = dir.file("history");
    std::string error;
    auto ring = HistoryRing::open_for_append(path, 512, &error);
    ASSERT_NE(ring, nullptr) << error;
    std::vector<std::string> formats, expected;
    for (uint32_t i = 0; i < kHistoryFormatSlots + 4; ++i) {
        formats.push_back("format " + std::to_string(i) + " value=%d");
        expected.push_back("format " + std::to_string(i) + " value=" + std::to_string(i * 3));
    }
    for (uint32_t i = 0; i < formats.size(); ++i) ASSERT_TRUE(append_with(*ring, formats[i].c_str(), int(i * 3)));
    const HistoryReading reading = ring->read();
    EXPECT_EQ(reading.damaged, 0u);
    EXPECT_EQ(texts_of(reading), expected);
    EXPECT_EQ(kind_of_slot(path, kHistoryFormatSlots - 1), kRecordDeferred);
    EXPECT_EQ(kind_of_slot(path, kHistoryFormatSlots), kRecordRaw);
}

// Another writer initialises the file anew (it was cut) and interns its own
// formats: a record this writer stores before its lease notices names a
// table entry that now holds another format. It is skipped as damaged, never
// printed with the other format; after the lease this writer interns again.
TEST(DeferredLineTest, ARecordNamingAFormatOfAnEarlierTableIsNotPrintedWithAnother) {
    TempDir dir;
    const std::string path = dir.file("history");
    std::string error;
    auto first = HistoryRing::open_for_append(path, 4096, &error);  // leases of 16 numbers
    ASSERT_NE(first, nullptr) << error;
    ASSERT_TRUE(append_line(*first, 101, "first writer %d", 1));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    auto second = HistoryRing::open_for_append(path, 4096, &error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_TRUE(append_line(*second, 101, "second writer %s", "here"));
    ASSERT_TRUE(append_line(*first, 101, "first writer %d", 2));  // still in its lease

    HistoryReading reading = second->read();
    EXPECT_EQ(texts_of(reading), std::vector<std::string>{"second writer here"});
    EXPECT_EQ(reading.damaged, 1u);

    for (int i = 3; i < 3 + 16; ++i) ASSERT_TRUE(append_line(*first, 101, "first writer %d", i));
    reading = second->read();
    const std::vector<std::string> texts = texts_of(reading);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "first writer 18");
    for (const std::string &text : texts) EXPECT_TRUE(text.starts_with("first writer ") || text == "second writer here");
}

}  // namespace
