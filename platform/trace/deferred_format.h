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
#include <string>

namespace platform::trace {

constexpr size_t kTraceTextSize = 512;  // a module line: 511 characters and a NUL
constexpr size_t kMaxConversions = 16;
constexpr size_t kMaxFormatLength = 247;
constexpr size_t kMaxFieldDigits = 4;
// Largest argument area encode_arguments can fill.
constexpr size_t kMaxArgumentBytes = kMaxConversions * 8 + kMaxConversions * 2 + (kTraceTextSize - 1);

enum class ArgumentKind : uint8_t { kSigned, kUnsigned, kChar, kString };
enum class LengthModifier : uint8_t { kNone, kHH, kH, kL, kLL, kZ, kJ, kT };

struct FormatConversion {
    ArgumentKind kind;
    LengthModifier modifier;
    bool has_precision;
    uint16_t precision;
};

// The conversions of one format, in order.
struct FormatPlan {
    uint8_t count = 0;
    FormatConversion conversions[kMaxConversions];
};

// Fills `plan` and returns true when the first `length` bytes of `format`
// (no NUL among them) can be deferred.
bool plan_format(const char *format, size_t length, FormatPlan *plan);

// Writes the arguments of `plan` taken from `args` to `out` (room for
// kMaxArgumentBytes) and returns the bytes written.
size_t encode_arguments(const FormatPlan &plan, va_list args, uint8_t *out);

// The text of `format` with the encoded arguments; false when the format
// cannot be deferred or the argument bytes do not match it (a damaged record).
bool render_deferred(const char *format, size_t format_length, const uint8_t *arguments, size_t length,
                     std::string *text);

}  // namespace platform::trace

#endif
