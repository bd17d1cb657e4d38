// Writer and reader of deferred trace lines share one parser, so both agree
// on the conversions of a format by construction (see deferred_format.h).
#include "deferred_format.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace platform::trace {
namespace {


// One conversion of a format: format[start, end) is its whole spec,
// format[start, modifier) the part before its length modifier.
struct Spec {
    // For "%-5.3lld" at offset 0, start is 0, modifier 5 (the first l) and end 8; render_deferred
    // copies the first five characters and puts its own modifier after them.
    size_t start = 0;
    size_t modifier = 0;
    size_t end = 0;
    char conversion = 0;
    FormatConversion what{};
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads at most kMaxFieldDigits digits at format[*pos]; false when there are more.
bool field_digits(const char *format, size_t length, size_t *pos, uint16_t *value) {
    size_t digits = 0;
    uint32_t number = 0;
    while (*pos < length && is_digit(format[*pos])) {
        // A fifth digit fails the format and leaves *value unset. Four digits reach at most 9999,
        // which fits the uint16_t; no digits at all gives 0 and success, so an absent width
        // passes.
        if (++digits > kMaxFieldDigits) return false;
        number = number * 10 + static_cast<uint32_t>(format[*pos] - '0');
        ++*pos;
    }
    *value = static_cast<uint16_t>(number);
    return true;
}

// Parses the conversion whose '%' is at format[start] (not "%%").
bool parse_spec(const char *format, size_t length, size_t start, Spec *spec) {
    size_t pos = start + 1;
    // strchr also finds the terminating NUL of its set, so without the test for it a NUL in the
    // format would pass as a flag. The limit of five flags also bounds the spec render_deferred
    // has to copy.
    for (int flags = 0; pos < length && format[pos] != '\0' && std::strchr("-+ #0", format[pos]) != nullptr; ++pos)
        if (++flags > 5) return false;
    // The width is only checked and skipped: it stays in the spec's text, where snprintf reads it
    // when rendering. A '*' is no digit, so it ends up as the conversion and is refused.
    uint16_t ignored = 0;
    if (!field_digits(format, length, &pos, &ignored)) return false;
    spec->what.has_precision = false;
    spec->what.precision = 0;
    if (pos < length && format[pos] == '.') {
        ++pos;
        spec->what.has_precision = true;
        if (!field_digits(format, length, &pos, &spec->what.precision)) return false;
    }
    spec->modifier = pos;
    LengthModifier modifier = LengthModifier::kNone;
    if (pos < length) {
        const char c = format[pos];
        const char next = pos + 1 < length ? format[pos + 1] : '\0';
        // The doubled letters are tried first; taken as a single h, "%hhd" would leave the second
        // h as its conversion and fail.
        if (c == 'h' && next == 'h') modifier = LengthModifier::kHH, pos += 2;
        else if (c == 'l' && next == 'l') modifier = LengthModifier::kLL, pos += 2;
        else if (c == 'h') modifier = LengthModifier::kH, ++pos;
        else if (c == 'l') modifier = LengthModifier::kL, ++pos;
        else if (c == 'z') modifier = LengthModifier::kZ, ++pos;
        else if (c == 'j') modifier = LengthModifier::kJ, ++pos;
        else if (c == 't') modifier = LengthModifier::kT, ++pos;
    }
    if (pos >= length) return false;
    const char conversion = format[pos];
    spec->conversion = conversion;
    spec->start = start;
    spec->end = pos + 1;
    spec->what.modifier = modifier;
    switch (conversion) {
    case 'd': case 'i': spec->what.kind = ArgumentKind::kSigned; return true;
    case 'u': case 'x': case 'X': case 'o': spec->what.kind = ArgumentKind::kUnsigned; return true;
    case 'c': spec->what.kind = ArgumentKind::kChar; return modifier == LengthModifier::kNone;
    case 's': spec->what.kind = ArgumentKind::kString; return modifier == LengthModifier::kNone;
    default: return false;
    }
}

// Integers of every length modifier are read as the C type printf reads
// them; size_t, ptrdiff_t and intmax_t have the size of long or long long
// on both of the system's ABIs (i386 and x86-64).
static_assert(sizeof(size_t) == sizeof(long) && sizeof(ptrdiff_t) == sizeof(long));
static_assert(sizeof(intmax_t) == sizeof(long long));

// Turns kind and modifier into the one op encode_arguments switches on. The narrow ops, such as
// kShort, differ from kInt in the cast after va_arg, since a variadic call passes those types as
// int.
ArgumentOp op_of(const FormatConversion &c) {
    const bool is_signed = c.kind == ArgumentKind::kSigned;
    switch (c.kind) {
    case ArgumentKind::kChar: return ArgumentOp::kChar;
    case ArgumentKind::kString: return c.has_precision ? ArgumentOp::kStringWithPrecision : ArgumentOp::kString;
    case ArgumentKind::kSigned:
    case ArgumentKind::kUnsigned: break;
    }
    switch (c.modifier) {
    case LengthModifier::kHH: return is_signed ? ArgumentOp::kSignedChar : ArgumentOp::kUnsignedChar;
    case LengthModifier::kH: return is_signed ? ArgumentOp::kShort : ArgumentOp::kUnsignedShort;
    case LengthModifier::kNone: return is_signed ? ArgumentOp::kInt : ArgumentOp::kUnsigned;
    case LengthModifier::kL:
    case LengthModifier::kZ:
    case LengthModifier::kT: return is_signed ? ArgumentOp::kLong : ArgumentOp::kUnsignedLong;
    case LengthModifier::kLL:
    case LengthModifier::kJ: return is_signed ? ArgumentOp::kLongLong : ArgumentOp::kUnsignedLongLong;
    }
    return ArgumentOp::kInt;
}

// The text being rendered: a bounded buffer, as vsnprintf's at record time.
struct Output {
    char text[kTraceTextSize];
    size_t used = 0;

    size_t room() const { return sizeof(text) - used; }
    void literal(const char *bytes, size_t count) {
        // One byte is kept for the final NUL, so used stops at 511 and later text is dropped
        // without an error.
        if (room() <= 1) return;
        const size_t kept = count < room() - 1 ? count : room() - 1;
        std::memcpy(text + used, bytes, kept);
        used += kept;
    }
    template <typename Value>
    bool formatted(const char *spec, Value value) {
        // A full buffer counts as success, so render_deferred goes on through the remaining
        // conversions and can still check their argument bytes.
        if (room() <= 1) return true;
        const int n = std::snprintf(text + used, room(), spec, value);
        if (n < 0) return false;
        // snprintf returns the length it wanted, not what it wrote: with used at 500 and room 12,
        // a value of 20 characters stores 11 and used becomes 511.
        used += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
        return true;
    }
};

}  // namespace

bool plan_format(const char *format, size_t length, FormatPlan *plan) {
    if (format == nullptr || length > kMaxFormatLength) return false;
    plan->count = 0;
    plan->only_ints = true;
    for (size_t pos = 0; pos < length; ++pos) {
        if (format[pos] == '\0') return false;
        if (format[pos] != '%') continue;
        if (pos + 1 < length && format[pos + 1] == '%') {
            ++pos;
            continue;
        }
        Spec spec;
        // The count is checked before the arrays are written, so a seventeenth conversion fails
        // here. After a false return the plan may be partly filled and must not be used.
        if (plan->count == kMaxConversions || !parse_spec(format, length, pos, &spec)) return false;
        plan->ops[plan->count] = op_of(spec.what);
        if (plan->ops[plan->count] != ArgumentOp::kInt) plan->only_ints = false;
        plan->conversions[plan->count++] = spec.what;
        pos = spec.end - 1;
    }
    return true;
}

bool render_deferred(const char *format, size_t format_length, const uint8_t *arguments, size_t length,
                     std::string *text) {
    if (format_length > kMaxFormatLength) return false;
    Output out;
    size_t taken = 0;
    size_t conversions = 0;
    char spec_text[2 * kMaxFieldDigits + 16];
    size_t literal_start = 0;
    for (size_t pos = 0; pos < format_length; ++pos) {
        if (format[pos] == '\0') return false;
        if (format[pos] != '%') continue;
        out.literal(format + literal_start, pos - literal_start);
        if (pos + 1 < format_length && format[pos + 1] == '%') {
            out.literal("%", 1);
            literal_start = ++pos + 1;
            continue;
        }
        Spec spec;
        if (conversions == kMaxConversions || !parse_spec(format, format_length, pos, &spec)) return false;
        ++conversions;
        const size_t head = spec.modifier - spec.start;  // '%', flags, width, precision
        // The longest head parse_spec lets through is 15 characters ('%', five flags, four digits,
        // '.', four digits), so with up to four more bytes it fits the 24 of spec_text.
        if (head + 4 > sizeof(spec_text)) return false;
        std::memcpy(spec_text, format + spec.start, head);
        bool ok = true;
        switch (spec.what.kind) {
        case ArgumentKind::kSigned:
        case ArgumentKind::kUnsigned: {
            uint64_t value = 0;
            // taken never exceeds length, so the subtraction cannot wrap; the cases below rely on
            // the same.
            if (length - taken < sizeof(value)) return false;
            std::memcpy(&value, arguments + taken, sizeof(value));
            taken += sizeof(value);
            // The stored value was already narrowed and extended to 64 bits, so ll replaces the
            // format's own modifier. A %hd given 70000 was kept as 4464 and prints as that through
            // %lld.
            std::memcpy(spec_text + head, "ll", 2);
            spec_text[head + 2] = spec.conversion;
            spec_text[head + 3] = '\0';
            ok = spec.what.kind == ArgumentKind::kSigned ? out.formatted(spec_text, static_cast<long long>(value))
                                                         : out.formatted(spec_text, static_cast<unsigned long long>(value));
            break;
        }
        case ArgumentKind::kChar: {
            int32_t value = 0;
            if (length - taken < sizeof(value)) return false;
            std::memcpy(&value, arguments + taken, sizeof(value));
            taken += sizeof(value);
            spec_text[head] = 'c';
            spec_text[head + 1] = '\0';
            ok = out.formatted(spec_text, static_cast<int>(value));
            break;
        }
        case ArgumentKind::kString: {
            uint16_t kept = 0;
            if (length - taken < sizeof(kept)) return false;
            std::memcpy(&kept, arguments + taken, sizeof(kept));
            taken += sizeof(kept);
            spec_text[head] = 's';
            spec_text[head + 1] = '\0';
            if (kept == kNullStringLength) {
                const char *null_text = nullptr;
                // The null goes on to snprintf, so the C library words it as it would have at
                // record time.
                ok = out.formatted(spec_text, null_text);
                break;
            }
            if (kept > kTraceTextSize - 1 || length - taken < kept) return false;
            // The argument bytes carry no NUL, which %s needs when it has no precision; the copy
            // adds one.
            const std::string copy(reinterpret_cast<const char *>(arguments + taken), kept);
            taken += kept;
            ok = out.formatted(spec_text, copy.c_str());
            break;
        }
        }
        if (!ok) return false;
        pos = spec.end - 1;
        literal_start = spec.end;
    }
    out.literal(format + literal_start, format_length - literal_start);
    // Leftover bytes mean the record does not belong to this format. text is assigned only after
    // this, so a failed call leaves it as it was.
    if (taken != length) return false;
    out.text[out.used] = '\0';
    // A %c of 0 puts a NUL inside the text: "a%cb" fills 3 characters but yields only "a", as
    // strlen would.
    text->assign(out.text, strnlen(out.text, out.used));
    return true;
}

}  // namespace platform::trace
