// Ageing of pending rows (image_check_row_ageing.h). One record per noted
// index in a map; the waiting records are also linked in the order their
// waiting began. Every waiting start is "now" on a monotonic clock, so
// appending keeps that list sorted by age, and the oldest row is its head.
// The links live in the map's nodes, which never move, so a status change or
// a removal relinks in constant time and allocates nothing.
//
// The map is made by the first note and released by row_ageing_clear(), never
// by a static destructor: the library's unload routine clears it, and at
// process exit and at dlclose static destructors run before that routine.
#include "image_check_row_ageing.h"

#include <map>

#include "image_check_mib.h"

namespace {

struct RowClock {
    int32_t entry_status = 0;
    uint64_t waiting_since_ms = 0;
    bool waiting = false;
    uint32_t index = 0;
    RowClock *older = nullptr;  // links of the waiting list
    RowClock *newer = nullptr;
};

using Clocks = std::map<uint32_t, RowClock>;
Clocks *clocks = nullptr;
RowClock *oldest = nullptr;
RowClock *newest = nullptr;
uint32_t waiting_count = 0;

bool waits(int32_t entry_status) {
    return entry_status != IMGCHK_ROW_ACTIVE && entry_status != IMGCHK_ROW_CREATE_AND_GO;
}

void unlink(RowClock &clock) {
    if (!clock.waiting) return;
    (clock.older != nullptr ? clock.older->newer : oldest) = clock.newer;
    (clock.newer != nullptr ? clock.newer->older : newest) = clock.older;
    clock.older = clock.newer = nullptr;
    clock.waiting = false;
    --waiting_count;
}

void append(RowClock &clock, uint64_t now_ms) {
    clock.waiting = true;
    clock.waiting_since_ms = now_ms;
    clock.older = newest;
    clock.newer = nullptr;
    (newest != nullptr ? newest->newer : oldest) = &clock;
    newest = &clock;
    ++waiting_count;
}

}  // namespace

void row_ageing_note(uint32_t index, int32_t entry_status, uint64_t now_ms) {
    if (clocks == nullptr) clocks = new Clocks;  // may throw; nothing is noted then
    auto found = clocks->find(index);
    if (found == clocks->end()) {
        RowClock &clock = clocks->insert({index, RowClock{}}).first->second;  // may throw; nothing is linked yet
        clock.index = index;
        clock.entry_status = entry_status;
        if (waits(entry_status)) append(clock, now_ms);
        return;
    }
    RowClock &clock = found->second;
    if (clock.entry_status == entry_status) return;
    clock.entry_status = entry_status;
    unlink(clock);
    if (waits(entry_status)) append(clock, now_ms);
}

void row_ageing_forget(uint32_t index) {
    if (clocks == nullptr) return;
    auto found = clocks->find(index);
    if (found == clocks->end()) return;
    unlink(found->second);
    clocks->erase(found);
}

bool row_ageing_oldest_expired(uint64_t now_ms, uint64_t max_age_ms, uint32_t *index) {
    if (oldest == nullptr || now_ms < oldest->waiting_since_ms || now_ms - oldest->waiting_since_ms < max_age_ms)
        return false;
    *index = oldest->index;
    return true;
}

void row_ageing_clear(void) {
    delete clocks;
    clocks = nullptr;
    oldest = newest = nullptr;
    waiting_count = 0;
}

uint32_t row_ageing_waiting_count(void) { return waiting_count; }
