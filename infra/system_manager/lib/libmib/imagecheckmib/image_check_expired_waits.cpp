// Expired waits (image_check_expired_waits.h): each index with the number of
// its note, and the notes in order, so the oldest is forgotten first.
#include "image_check_expired_waits.h"

#include <map>

namespace {

// Types of this file's own, so that the maps' code stays inside the library.
struct Order {
    bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

struct Memory {
    std::map<uint32_t, uint64_t, Order> note_of;  // index -> its note number
    std::map<uint64_t, uint32_t, Order> by_note;  // note number -> index, oldest first
    uint64_t next_note = 0;
};
Memory *memory = nullptr;

}  // namespace

void expired_waits_note(uint32_t index, uint32_t bound) {
    if (memory == nullptr) memory = new Memory;
    expired_waits_forget(index);
    const uint64_t note = memory->next_note++;
    auto placed = memory->by_note.emplace(note, index).first;
    try {
        memory->note_of.emplace(index, note);
    } catch (...) {
        memory->by_note.erase(placed);
        throw;
    }
    while (memory->by_note.size() > (bound == 0 ? 1u : bound)) {
        memory->note_of.erase(memory->by_note.begin()->second);
        memory->by_note.erase(memory->by_note.begin());
    }
}

bool expired_waits_holds(uint32_t index) { return memory != nullptr && memory->note_of.count(index) != 0; }

void expired_waits_forget(uint32_t index) {
    if (memory == nullptr) return;
    auto found = memory->note_of.find(index);
    if (found == memory->note_of.end()) return;
    memory->by_note.erase(found->second);
    memory->note_of.erase(found);
}

void expired_waits_clear(void) {
    delete memory;
    memory = nullptr;
}
