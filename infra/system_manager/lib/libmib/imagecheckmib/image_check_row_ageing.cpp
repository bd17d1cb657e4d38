// Ageing of pending rows (image_check_row_ageing.h). One record per noted
// index in a map; the waiting records are also linked in the order their
// waiting began, and the settled ones in the order of their last note. Every
// start is "now" on a monotonic clock, so appending keeps each list sorted,
// and the oldest record is its head. The links live in the map's nodes,
// which never move, so a status change or a removal relinks in constant time
// and allocates nothing.
//
// The map is made by the first note and released by row_ageing_clear(), never
// by a static destructor: the library's unload routine clears it, and at
// process exit and at dlclose static destructors run before that routine.
#include "image_check_row_ageing.h"

#include <map>

#include "image_check_mib.h"

namespace {

struct RowClock;

// One list's links of a record.
struct Links {
    bool linked = false;
    RowClock *older = nullptr;
    RowClock *newer = nullptr;
};

struct RowClock {
    int32_t entry_status = 0;
    uint64_t waiting_since_ms = 0;
    uint32_t index = 0;
    Links waiting;
    Links settled;
};

// A list of records through one of their Links members, oldest first.
struct List {
    Links RowClock::*links;
    RowClock *oldest = nullptr;
    RowClock *newest = nullptr;
    uint32_t count = 0;

    void unlink(RowClock &clock) {
        Links &own = clock.*links;
        if (!own.linked) return;
        (own.older != nullptr ? (own.older->*links).newer : oldest) = own.newer;
        (own.newer != nullptr ? (own.newer->*links).older : newest) = own.older;
        own = Links{};
        --count;
    }

    void append(RowClock &clock) {
        Links &own = clock.*links;
        own.linked = true;
        own.older = newest;
        own.newer = nullptr;
        (newest != nullptr ? (newest->*links).newer : oldest) = &clock;
        newest = &clock;
        ++count;
    }

    void clear() {
        oldest = newest = nullptr;
        count = 0;
    }
};

using Clocks = std::map<uint32_t, RowClock>;
Clocks *clocks = nullptr;
List waiting_rows{&RowClock::waiting};
List settled_rows{&RowClock::settled};

bool waits(int32_t entry_status) {
    return entry_status != IMGCHK_ROW_ACTIVE && entry_status != IMGCHK_ROW_CREATE_AND_GO;
}

bool settled(int32_t entry_status) {
    return entry_status == IMGCHK_ROW_ACTIVE || entry_status == IMGCHK_ROW_CREATE_AND_GO ||
           entry_status == IMGCHK_ROW_DESTROY;
}

}  // namespace

void row_ageing_note(uint32_t index, int32_t entry_status, uint64_t now_ms) {
    if (clocks == nullptr) clocks = new Clocks;  // may throw; nothing is noted then
    auto found = clocks->find(index);
    if (found == clocks->end()) {
        RowClock &clock = clocks->insert({index, RowClock{}}).first->second;  // may throw; nothing is linked yet
        clock.index = index;
        clock.entry_status = entry_status;
        if (waits(entry_status)) {
            clock.waiting_since_ms = now_ms;
            waiting_rows.append(clock);
        }
        if (settled(entry_status)) settled_rows.append(clock);
        return;
    }
    RowClock &clock = found->second;
    settled_rows.unlink(clock);  // any note makes a settled row the most recently used
    if (settled(entry_status)) settled_rows.append(clock);
    if (clock.entry_status == entry_status) return;
    clock.entry_status = entry_status;
    waiting_rows.unlink(clock);
    if (waits(entry_status)) {
        clock.waiting_since_ms = now_ms;
        waiting_rows.append(clock);
    }
}

void row_ageing_forget(uint32_t index) {
    if (clocks == nullptr) return;
    auto found = clocks->find(index);
    if (found == clocks->end()) return;
    waiting_rows.unlink(found->second);
    settled_rows.unlink(found->second);
    clocks->erase(found);
}

bool row_ageing_oldest_expired(uint64_t now_ms, uint64_t max_age_ms, uint32_t *index) {
    const RowClock *oldest = waiting_rows.oldest;
    if (oldest == nullptr || now_ms < oldest->waiting_since_ms || now_ms - oldest->waiting_since_ms < max_age_ms)
        return false;
    *index = oldest->index;
    return true;
}

bool row_ageing_oldest_settled(uint32_t *index) {
    if (settled_rows.oldest == nullptr) return false;
    *index = settled_rows.oldest->index;
    return true;
}

void row_ageing_clear(void) {
    delete clocks;
    clocks = nullptr;
    waiting_rows.clear();
    settled_rows.clear();
}

uint32_t row_ageing_waiting_count(void) { return waiting_rows.count; }

uint32_t row_ageing_settled_count(void) { return settled_rows.count; }
