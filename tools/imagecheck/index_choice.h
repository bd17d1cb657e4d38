// Choice of the operation index for a new check: a random index from
// [kFirstChosenIndex, kLastChosenIndex]. Rows that other managers made with
// createAndWait are invisible to reads, so no listing can tell which indexes
// are free; a random pick from two billion indexes makes two managers meet on
// one index about never, and a collision the agent refuses is retried on a
// fresh index (check_creation). The range stays below 2^31 so that managers
// and traces that print indexes as signed 32-bit numbers show them right.
#ifndef TOOLS_IMAGECHECK_INDEX_CHOICE_H
#define TOOLS_IMAGECHECK_INDEX_CHOICE_H

#include <cstdint>
#include <functional>

namespace imagecheck {

constexpr uint32_t kFirstChosenIndex = 1;
constexpr uint32_t kLastChosenIndex = 2147483647;

// Gives one index per call.
using IndexSource = std::function<uint32_t()>;

// `random_bits` (any 64 bits) mapped into the range; pure.
uint32_t index_from_bits(uint64_t random_bits);

// Indexes from the kernel's random source (getrandom), so two managers
// started in the same instant still draw differently.
IndexSource random_index_source();

}  // namespace imagecheck

#endif
