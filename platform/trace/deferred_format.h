// A trace line kept as its printf format and raw argument values, formatted
// only when somebody reads it. The text produced equals what vsnprintf into
// a buffer of kTraceTextSize bytes followed by strlen gives at record time:
// at most kTraceTextSize - 1 characters, cut at the first NUL (a %c of 0).
//
// Only formats whose every conversion is understood here are deferred:
// %d %i %u %x %X %o with the flags -+ #0, a width and a precision of at
// most kMaxFieldDigits digits and the length modifiers hh h l ll z j t;
// %c and %s with flags, width and precision but no length modifier; and %%.
// At most kMaxConversions conversions and kMaxFormatLength characters.
// Anything else (a '*' width, %p, %f, %n, positional arguments, wide
// characters) is formatted at record time instead, by the caller.
//
// Argument bytes (host byte order, the file never leaves its machine):
// an integer conversion keeps 8 bytes, the value as printf would narrow it
// (a %hd keeps a short), sign- or zero-extended; %c keeps 4 bytes; %s keeps
// a 16-bit length then that many bytes, or the length 0xffff for a null
// pointer. A %s copies at most the bytes that can still appear before the
// cut (kTraceTextSize - 1 minus what earlier %s arguments copied), and no
// more than its precision, so a long or unterminated argument is bounded.
#ifndef PLATFORM_TRACE_DEFERRED_FORMAT_H
#define PLATFORM_TRACE_DEFERRED_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::trace {

constexpr size_t kTraceTextSize = 512;  // a module line: 511 characters and a NUL
constexpr size_t kMaxConversions = 16;
constexpr size_t kMaxFormatLength = 247;
constexpr size_t kMaxFieldDigits = 4;
// The length a %s argument keeps for a null pointer.
constexpr uint16_t kNullStringLength = 0xffff;
// Largest argument area encode_arguments can fill.
constexpr size_t kMaxArgumentBytes = kMaxConversions * 8 + kMaxConversions * 2 + (kTraceTextSize - 1);

enum class ArgumentKind : uint8_t { kSigned, kUnsigned, kChar, kString };
enum class LengthModifier : uint8_t { kNone, kHH, kH, kL, kLL, kZ, kJ, kT };

// How the writer takes one argument off the list: the C type va_arg reads
// and how the value is narrowed, decided once when the format is planned.
enum class ArgumentOp : uint8_t {
    kInt, kUnsigned, kSignedChar, kUnsignedChar, kShort, kUnsignedShort,
    kLong, kUnsignedLong, kLongLong, kUnsignedLongLong, kChar, kString, kStringWithPrecision
};

struct FormatConversion {
    ArgumentKind kind;
    LengthModifier modifier;
    bool has_precision;
    uint16_t precision;
};

// The conversions of one format, in order, and the op of each.
struct FormatPlan {
    uint8_t count = 0;
    bool only_ints = true;  // every op is kInt (the module's %d lines): the encoder's short path
    ArgumentOp ops[kMaxConversions];
    FormatConversion conversions[kMaxConversions];
};

// Fills `plan` and returns true when the first `length` bytes of `format`
// (no NUL among them) can be deferred.
bool plan_format(const char *format, size_t length, FormatPlan *plan);

// The text of `format` with the encoded arguments; false when the format
// cannot be deferred or the argument bytes do not match it (a damaged record).
bool render_deferred(const char *format, size_t format_length, const uint8_t *arguments, size_t length,
                     std::string *text);

namespace detail {
inline void put_word(uint8_t *out, uint64_t value) { std::memcpy(out, &value, sizeof(value)); }
}  // namespace detail

// Writes the arguments of `plan` taken from `args` to `out` (room for
// kMaxArgumentBytes) and returns the bytes written. `args` is used up: as
// after any function taking a va_list, the caller may only va_end it.
inline size_t encode_arguments(const FormatPlan &plan, va_list args, uint8_t *out) {
    // One pass over the list, one switch per conversion on the op the plan
    // decided; integers go out as 8 bytes, sign- or zero-extended.
    uint8_t *at = out;
    if (plan.only_ints) {
        for (uint8_t i = 0; i < plan.count; ++i, at += 8)
            detail::put_word(at, static_cast<uint64_t>(int64_t{va_arg(args, int)}));
        return static_cast<size_t>(at - out);
    }
    size_t budget = kTraceTextSize - 1;  // string bytes that can still show before the cut
    for (uint8_t i = 0; i < plan.count; ++i) {
        switch (plan.ops[i]) {
        case ArgumentOp::kInt: detail::put_word(at, static_cast<uint64_t>(int64_t{va_arg(args, int)})); at += 8; break;
        case ArgumentOp::kUnsigned: detail::put_word(at, va_arg(args, unsigned)); at += 8; break;
        case ArgumentOp::kSignedChar:
            detail::put_word(at, static_cast<uint64_t>(int64_t{static_cast<signed char>(va_arg(args, int))}));
            at += 8;
            break;
        case ArgumentOp::kUnsignedChar: detail::put_word(at, static_cast<unsigned char>(va_arg(args, unsigned))); at += 8; break;
        case ArgumentOp::kShort:
            detail::put_word(at, static_cast<uint64_t>(int64_t{static_cast<short>(va_arg(args, int))}));
            at += 8;
            break;
        case ArgumentOp::kUnsignedShort: detail::put_word(at, static_cast<unsigned short>(va_arg(args, unsigned))); at += 8; break;
        case ArgumentOp::kLong: detail::put_word(at, static_cast<uint64_t>(int64_t{va_arg(args, long)})); at += 8; break;
        case ArgumentOp::kUnsignedLong: detail::put_word(at, va_arg(args, unsigned long)); at += 8; break;
        case ArgumentOp::kLongLong: detail::put_word(at, static_cast<uint64_t>(va_arg(args, long long))); at += 8; break;
        case ArgumentOp::kUnsignedLongLong: detail::put_word(at, va_arg(args, unsigned long long)); at += 8; break;
        case ArgumentOp::kChar: {
            const int32_t value = va_arg(args, int);
            std::memcpy(at, &value, sizeof(value));
            at += sizeof(value);
            break;
        }
        case ArgumentOp::kString:
        case ArgumentOp::kStringWithPrecision: {
            const char *text = va_arg(args, const char *);
            uint16_t kept = kNullStringLength;
            if (text != nullptr) {
                const FormatConversion &c = plan.conversions[i];
                const size_t bound =
                    plan.ops[i] == ArgumentOp::kStringWithPrecision && c.precision < budget ? c.precision : budget;
                kept = static_cast<uint16_t>(strnlen(text, bound));
                budget -= kept;
            }
            std::memcpy(at, &kept, sizeof(kept));
            at += sizeof(kept);
            if (kept != kNullStringLength) {
                std::memcpy(at, text, kept);
                at += kept;
            }
            break;
        }
        }
    }
    return static_cast<size_t>(at - out);
}

}  // namespace platform::trace

#endif
