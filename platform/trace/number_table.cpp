/*
 * Spreads a number set over a bitmap, a short array or a full copy for lookups.
 */
#include "number_table.h"

namespace platform::trace {

NumberTable::NumberTable(const NumberSet &set) : all_(set.all) {
    // Lookups below 256 never reach all_, so these bits must carry the whole answer.
    for (uint32_t value = 0; value < kDirectNumbers; ++value)
        if (set.contains(value)) direct_[value / 64] |= uint64_t{1} << (value % 64);
    uint32_t beyond = 0;
    for (const auto &[value, member] : set.members) {
        if (!member || value < kDirectNumbers) continue;
        if (beyond < kFewNumbers) few_[beyond] = value;
        ++beyond;
    }
    if (beyond <= kFewNumbers) {
        few_count_ = beyond;
    } else {
        // With five such members, few_count_ stays 0 and rest_ answers.
        many_ = true;
        rest_ = set;
    }
}

}  // namespace platform::trace
