// Fuzz target: the platform settings parsers, parse_settings on arbitrary
// file text and parse_number_set on the whole text and on every value read
// from it (the trace facility reads its level and class lists that way).
//
// Properties: every key kept is made of a-z, 0-9, '.', '_', '-'; values are
// trimmed and hold no line end or NUL; every error line ends with a newline.
// A number list parses exactly when it is "*", "all", "none", empty, or
// comma-separated decimal or 0x-hex numbers of 32 bits (blanks around each),
// and then holds exactly those numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform_settings.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One list item as the documented format reads it.
std::optional<uint32_t> documented_number(std::string_view item) {
    const bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
    if (hex) item.remove_prefix(2);
    if (item.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : item) {
        const int d = digit_value(c, hex);
        if (d < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (value > 0xffffffffull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The documented reading of a whole list: nullopt when it is malformed.
std::optional<platform::NumberSet> documented_set(std::string_view text) {
    platform::NumberSet set;
    text = trim(text);
    if (text == "*" || text == "all") {
        set.all = true;
        return set;
    }
    if (text == "none" || text.empty()) return set;
    while (true) {
        const size_t comma = text.find(',');
        const auto number = documented_number(trim(text.substr(0, comma)));
        if (!number) return std::nullopt;
        set.members[*number] = true;
        if (comma == std::string_view::npos) return set;
        text.remove_prefix(comma + 1);
    }
}

void check_number_set(std::string_view text) {
    const auto parsed = platform::parse_number_set(text);
    const auto expected = documented_set(text);
    FUZZ_CHECK(parsed.has_value() == expected.has_value(), "a number list parses exactly when it is well formed");
    if (!parsed) return;
    FUZZ_CHECK(parsed->all == expected->all, "\"*\" and \"all\" mean every number");
    FUZZ_CHECK(parsed->members == expected->members, "a list holds exactly its numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string errors;
    const auto values = platform::parse_settings(text, &errors);
    FUZZ_CHECK(errors.empty() || errors.back() == '\n', "every error line ends with a newline");
    for (const auto &[key, value] : values) {
        FUZZ_CHECK(!key.empty(), "keys are not empty");
        for (const char c : key) {
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-',
                       "keys are lower case letters, digits, '.', '_', '-'");
        }
        FUZZ_CHECK(value.find('\n') == std::string::npos && value.find('\0') == std::string::npos,
                   "values hold no line end or NUL");
        FUZZ_CHECK(trim(value).size() == value.size(), "values are trimmed");
        check_number_set(value);
    }
    // Lists are read from setting values, which never hold a NUL or a line
    // end; the whole text is checked as a list only when it could be one.
    if (text.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos) check_number_set(text);
    return 0;
}
