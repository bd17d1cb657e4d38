// FuzzInput: reads a fuzz input front to back as the numbers, choices and
// byte strings a harness needs. Reading past the end yields zeros and empty
// strings, so every byte string decodes to some run and a harness never has
// to check lengths itself. Multi-byte numbers are big-endian, the same order
// the seed generator (fuzz/seeds/make_seeds.py) writes.
//
// Plain data over a caller-owned buffer; one reader per input, one thread.
#ifndef FUZZ_HARNESS_FUZZ_INPUT_H
#define FUZZ_HARNESS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t offset = 0;

    FuzzInput(const uint8_t *d, size_t n) : data(d), size(n) {}

    bool empty() const { return offset >= size; }
    size_t remaining() const { return empty() ? 0 : size - offset; }

    uint8_t u8() { return empty() ? 0 : data[offset++]; }
    uint16_t u16() {
        const uint16_t high = u8();  // one statement per byte: the order of reads is fixed
        return static_cast<uint16_t>((high << 8) | u8());
    }
    uint32_t u32() {
        const uint32_t high = u16();
        return (high << 16) | u16();
    }
    uint64_t u64() {
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to `n` bytes; fewer when the input ends first.
    std::string_view bytes(size_t n) {
        const size_t take = n < remaining() ? n : remaining();
        std::string_view out(reinterpret_cast<const char *>(data + offset), take);
        offset += take;
        return out;
    }
    // Exactly `n` bytes, zero-filled past the end of the input.
    std::string padded(size_t n) {
        std::string out(bytes(n));
        out.resize(n, '\0');
        return out;
    }
    std::string_view rest() { return bytes(remaining()); }
};

#endif
