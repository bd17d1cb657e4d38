// NumberTable: a set of numbers (a class or level list of the trace
// settings) laid out for the trace guards, which answer it on every trace
// statement. A number below kDirectNumbers is one load and a bit test; "all"
// is one flag; up to kFewNumbers others are a short scan, and only a longer
// list falls back to the set's search. Built once from the settings and
// never changed, so any thread may read it without a lock.
#ifndef PLATFORM_TRACE_NUMBER_TABLE_H
#define PLATFORM_TRACE_NUMBER_TABLE_H

#include <cstdint>

#include "platform_settings.h"

namespace platform::trace {

class NumberTable {
public:
    NumberTable() = default;
    explicit NumberTable(const NumberSet &set);

    // True when the set is "*".
    bool all() const { return all_; }

    bool contains(uint32_t value) const {
        if (value < kDirectNumbers) return (direct_[value / 64] >> (value % 64)) & 1;
        if (all_) return true;
        for (uint32_t i = 0; i < few_count_; ++i)
            if (few_[i] == value) return true;
        return many_ && rest_.contains(value);
    }

private:
    static constexpr uint32_t kDirectNumbers = 256;
    static constexpr uint32_t kFewNumbers = 4;

    uint64_t direct_[kDirectNumbers / 64] = {};
    bool all_ = false;
    bool many_ = false;  // more than kFewNumbers members beyond the direct ones: ask rest_
    uint32_t few_count_ = 0;
    uint32_t few_[kFewNumbers] = {};
    NumberSet rest_;
};

}  // namespace platform::trace

#endif
