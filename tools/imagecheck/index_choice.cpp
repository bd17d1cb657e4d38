// Random operation indexes; see index_choice.h.
#include "index_choice.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace imagecheck {

uint32_t index_from_bits(uint64_t random_bits) {
    constexpr uint64_t span = uint64_t{kLastChosenIndex} - kFirstChosenIndex + 1;
    return static_cast<uint32_t>(kFirstChosenIndex + random_bits % span);  // bias below 2^-32
}

IndexSource random_index_source() {
    return [] {
        uint64_t bits = 0;
        if (getrandom(&bits, sizeof(bits), 0) != static_cast<ssize_t>(sizeof(bits))) {
            // no kernel source (very old kernel, seccomp): a clock-seeded generator still spreads
            static std::mt19937_64 fallback(static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^ std::random_device{}());
            bits = fallback();
        }
        return index_from_bits(bits);
    };
}

}  // namespace imagecheck
