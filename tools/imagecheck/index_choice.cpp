// Lowest free operation index; see index_choice.h.
#include "index_choice.h"

#include <algorithm>

namespace imagecheck {

uint32_t lowest_free_index(const std::vector<uint32_t> &listed, const std::set<uint32_t> &given_up) {
    std::vector<uint32_t> taken(listed);
    taken.insert(taken.end(), given_up.begin(), given_up.end());
    std::sort(taken.begin(), taken.end());
    uint32_t candidate = 1;
    for (uint32_t index : taken) {
        if (index < candidate) continue;  // 0, or a duplicate
        if (index > candidate) return candidate;
        if (candidate == UINT32_MAX) return 0;
        ++candidate;
    }
    return candidate;
}

}  // namespace imagecheck
