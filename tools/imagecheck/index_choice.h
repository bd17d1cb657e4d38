// Choice of the operation index for a new check: the lowest index from 1 up
// that the agent does not list and that the caller has not given up on.
// Managers reuse low indexes rather than growing them, because the agent keeps
// a destroyed row until its index is created again. Pure function.
#ifndef TOOLS_IMAGECHECK_INDEX_CHOICE_H
#define TOOLS_IMAGECHECK_INDEX_CHOICE_H

#include <cstdint>
#include <set>
#include <vector>

namespace imagecheck {

// `listed` in any order, duplicates allowed. Returns 0 when every index
// 1..4294967295 is taken.
uint32_t lowest_free_index(const std::vector<uint32_t> &listed, const std::set<uint32_t> &given_up);

}  // namespace imagecheck

#endif
