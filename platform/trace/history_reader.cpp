// Reading the ring: the file opened under a shared lock, the slots copied
// with pread and checked one by one, deferred records formatted with the
// table's entries.
#include "history_ring.h"

#include "deferred_format.h"
#include "history_file.h"

#include "process_id.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::trace {

using namespace history_file;

namespace {

// Only kIntact slots become records and only kDamaged ones are counted; empty and busy slots are
// passed over silently.
enum class SlotState { kEmpty, kBusy, kIntact, kDamaged };

// Sequence numbers start at 1 and go round the slots, so a number fits just one index: with 4
// slots, number 6 belongs at (6 - 1) % 4 = 1. The length is bounded before slot_checksum runs,
// because the checksum reads that many payload bytes.
SlotState check_slot(const HistorySlot &slot, uint32_t index, uint32_t slot_count) {
    if (slot.sequence == 0) return SlotState::kEmpty;
    if ((slot.sequence & kSlotBusy) != 0) return SlotState::kBusy;
    if ((slot.sequence - 1) % slot_count != index || slot.length > kHistoryMaxPayload ||
        (slot.kind != kRecordRaw && slot.kind != kRecordDeferred) ||
        slot.full_length < slot.length || slot_checksum(slot.sequence, slot) != slot.checksum)
        return SlotState::kDamaged;
    return SlotState::kIntact;
}

}  // namespace

std::unique_ptr<HistoryRing> HistoryRing::open_for_read(const std::string &path, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    error->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it, and O_NOFOLLOW
    // refuses a symbolic link as the last path component.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = open_problem(path, errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = describe(path, "is not a regular file; refusing it");
        return nullptr;
    }
    // Distrust does not stop a reader: the reason is kept in the ring and the open goes on.
    const std::string distrust = distrust_of(st, false);
    // The shared lock waits out a process that is initialising the file. It covers the header
    // check alone; read() takes no file lock, which is why it has to check each slot.
    if (!lock_bounded(fd, LOCK_SH, kOpenLockAttempts, kOpenLockPauseNs, path, error)) {
        close(fd);
        return nullptr;
    }
    HistoryFileHeader header{};
    const HeaderCheck check = read_header(fd, &header, path, error);
    flock(fd, LOCK_UN);
    if (check != HeaderCheck::kValid) {
        // read_header may have set its own reason, which is kept; otherwise the failed check
        // supplies the text.
        if (error->empty()) *error = describe(path, header_problem(check, header));
        close(fd);
        return nullptr;
    }
    auto ring = std::unique_ptr<HistoryRing>(new HistoryRing(path, fd, header.slot_count, header.slot_count, false));
    ring->distrust_ = distrust;
    return ring;
}

// Works in three passes: copy and check the slots, expand deferred records through the format
// table, then sort. The mutex covers this object only, so other processes may store slots
// meanwhile. A ring without a descriptor gives an empty reading.
HistoryReading HistoryRing::read() const {
    std::lock_guard<SpinLock> lock(mutex_);
    HistoryReading reading;
    if (fd_ < 0) return reading;
    const size_t length = static_cast<size_t>(uint64_t{slot_count_} * sizeof(HistorySlot));
    std::vector<uint8_t> copy(length);
    size_t got = 0;
    // A failed read counts as zero bytes, so the reading is marked cut and no slot is looked at.
    if (!pread_all(fd_, copy.data(), length, slot_offset(0), &got)) got = 0;
    reading.cut = got < length;
    HistorySlot slot;
    std::vector<uint16_t> kinds;
    // Only slots that were read whole are examined: 2500 bytes hold two slots of 1064, and the
    // partial third is left out.
    for (uint32_t index = 0; index < slot_count_ && (index + 1) * sizeof(HistorySlot) <= got; ++index) {
        std::memcpy(&slot, copy.data() + index * sizeof(HistorySlot), sizeof(slot));
        SlotState state = check_slot(slot, index, slot_count_);
        if (state == SlotState::kDamaged) {
            // Perhaps torn by a writer storing into it meanwhile: look once more.
            size_t again = 0;
            if (pread_all(fd_, &slot, sizeof(slot), slot_offset(index), &again) && again == sizeof(slot))
                state = check_slot(slot, index, slot_count_);
        }
        if (state == SlotState::kDamaged) ++reading.damaged;
        if (state != SlotState::kIntact) continue;
        HistoryRecord record;
        record.sequence = slot.sequence;
        record.time_sec = slot.time_sec;
        record.time_nsec = slot.time_nsec;
        record.pid = slot.pid;
        record.event_class = slot.event_class;
        record.full_length = slot.full_length;
        record.payload.assign(slot.payload, slot.payload + slot.length);
        // Pushed together with the record, so kinds[i] describes records[i] until the expansion
        // below has used it.
        kinds.push_back(slot.kind);
        reading.records.push_back(std::move(record));
    }
    // The format table is read after the slots: every format a record read
    // above names was written before that record.
    const std::vector<HistoryFormatEntry> formats = read_formats_locked(&reading);
    // A deferred record that can't be expanded is counted as damaged and dropped, while the others
    // go on to the sort.
    std::vector<HistoryRecord> kept;
    kept.reserve(reading.records.size());
    for (size_t i = 0; i < reading.records.size(); ++i) {
        HistoryRecord &record = reading.records[i];
        if (kinds[i] == kRecordDeferred && !expand_deferred(formats, &record)) {
            ++reading.damaged;
            continue;
        }
        kept.push_back(std::move(record));
    }
    reading.records = std::move(kept);
    // File order is slot order, which wraps: 4 slots after number 6 hold 5, 6, 3, 4.
    std::sort(reading.records.begin(), reading.records.end(),
              [](const HistoryRecord &a, const HistoryRecord &b) { return a.sequence < b.sequence; });
    return reading;
}

// Caller holds mutex_. The format table as the header counts it; an entry
// that fails its checks is counted in `reading` and left with length 0.
std::vector<HistoryFormatEntry> HistoryRing::read_formats_locked(HistoryReading *reading) const {
    // The header is read afresh because writers may have added formats since the ring was opened.
    // Its count is bounded before it sizes the table.
    HistoryFileHeader header{};
    size_t got = 0;
    if (!pread_all(fd_, &header, sizeof(header), 0, &got) || got != sizeof(header) ||
        header.format_count > kHistoryFormatSlots) {
        // With no table, each deferred record fails to expand, but raw records are still returned.
        reading->formats_unreadable = true;
        return {};
    }
    std::vector<HistoryFormatEntry> table(header.format_count);
    const size_t bytes = table.size() * sizeof(HistoryFormatEntry);
    if (!pread_all(fd_, table.data(), bytes, history_format_offset(0), &got) || got != bytes) {
        reading->formats_unreadable = true;
        return {};
    }
    for (HistoryFormatEntry &entry : table) {
        if (format_entry_valid(entry)) continue;
        ++reading->damaged_formats;
        // The bad entry keeps its place, since format_id is an index into this table;
        // expand_deferred refuses an entry of length 0.
        entry.length = 0;
    }
    return table;
}

// Turns a deferred record into the payload a line formatted at record time
// has (level word, text, NUL); false when its format or arguments are bad.
bool HistoryRing::expand_deferred(const std::vector<HistoryFormatEntry> &formats, HistoryRecord *record) {
    HistoryDeferredHead head{};
    if (record->payload.size() < sizeof(head)) return false;
    std::memcpy(&head, record->payload.data(), sizeof(head));
    if (head.format_id >= formats.size()) return false;
    const HistoryFormatEntry &entry = formats[head.format_id];
    // A differing checksum means the table entry is not the one the record was written with.
    if (entry.length == 0 || entry.checksum != head.format_checksum) return false;
    std::string text;
    if (!render_deferred(entry.text, entry.length, record->payload.data() + sizeof(head),
                         record->payload.size() - sizeof(head), &text))
        return false;
    // For the text "up" this is 4 + 2 + 1 = 7 bytes, the shape module_record_level recognises.
    std::vector<uint8_t> payload(sizeof(head.level) + text.size() + 1);
    std::memcpy(payload.data(), &head.level, sizeof(head.level));
    std::memcpy(payload.data() + sizeof(head.level), text.data(), text.size());
    payload.back() = '\0';
    record->payload = std::move(payload);
    // Set to the new size so that history_line does not report the expanded record as cut.
    record->full_length = static_cast<uint32_t>(record->payload.size());
    return true;
}

}  // namespace platform::trace
