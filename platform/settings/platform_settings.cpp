/*
 * Reads the settings file on the first lookup into a map from key to value and line, then answers
 * every later lookup from that map. A lookup by a typed reader passes two stages: declaration()
 * checks the key and its type against the declared table, then the text from the file is parsed,
 * with the declared default standing in when it is absent or malformed. The parsers themselves
 * touch no shared state and report failure through their result, so they also serve callers that
 * have text from elsewhere. The map is not changed once loaded, which is why readers take no lock.
 */
#include "platform_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "setting_keys.h"

namespace platform {
namespace {

// A file of exactly this size is still accepted; one byte more and the whole file is ignored.
constexpr size_t kMaxFileBytes = 64 * 1024;
// Measured on the raw line, before trimming, so surrounding blanks, a trailing '\r' and comment
// text all count.
constexpr size_t kMaxLineBytes = 1024;

// Returns a view into the same storage, so it lives only as long as the caller's text. Dropping
// '\r' lets files with CRLF line ends parse; other white space such as '\v' stays and makes a
// number invalid.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A decimal number, or 0x followed by hex digits, that fits 32 bits; nothing
// else (no sign, no blanks, no octal).
std::optional<uint32_t> parse_u32(std::string_view text) {
    unsigned base = 10;
    // The prefix counts only with something after it: a bare "0x" stays in base 10 and is refused
    // at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // The value is below 2^32 before each step, so the largest step, times 16 plus 15, stays
        // below 2^36 and cannot wrap 64 bits before the check that follows.
        value = value * base + digit;
        if (value > 0xffffffffull) return std::nullopt;  // leading zeros are fine, overflow is not
    }
    return static_cast<uint32_t>(value);
}

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A reader that disagrees with its key's declaration: one line naming the
// key, and in a test build the end of the process. It exits with
// kDisagreeingReaderExit rather than aborting, so that the sanitized run,
// which reports every abort, does not take the death test's children for
// faults.
void refuse_reader(std::string_view key, const char *what) {
    // The key is a view that need not end in NUL, hence the explicit length in the format.
    std::fprintf(stderr, "platform settings: the reader of %.*s %s (setting_keys.h)\n", static_cast<int>(key.size()),
                 key.data(), what);
#ifdef PLATFORM_SETTINGS_STRICT
    // Outside a strict build control returns to the caller, so declaration() still has to answer
    // null and each reader needs its own result for that.
    std::_Exit(kDisagreeingReaderExit);
#endif
}

// The declaration of `key` when it is one of `type`; null (reported) otherwise.
const SettingSpec *declaration(std::string_view key, SettingType type) {
    const SettingSpec *spec = declared_setting(key);
    if (spec == nullptr) {
        refuse_reader(key, "asks for a key no facility declares");
        return nullptr;
    }
    if (spec->type != type) {
        refuse_reader(key, "reads another type than its declaration");
        return nullptr;
    }
    return spec;
}

struct LoadedFile {
    std::string path;
    std::map<std::string, SettingEntry> entries;
};

// Reads the file once; reports malformed lines and undeclared keys.
const LoadedFile &loaded() {
    // Concurrent first callers wait in call_once until the load is complete. A forked child
    // inherits the flag and the map, so it does not read the file again if its parent already had.
    static std::once_flag once;
    static LoadedFile file;
    std::call_once(once, [] {
        // The path is stored before the file is opened, so messages and setting_location() can
        // name it even when the file is missing.
        file.path = settings_file_path();
        std::ifstream in(file.path, std::ios::binary);
        if (!in) return;
        // One byte beyond the limit is requested so that a file of exactly kMaxFileBytes can be
        // told from a larger one without asking for its size.
        std::string text(kMaxFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A short read sets the stream's fail state, which is normal here; gcount() tells how much
        // arrived.
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxFileBytes) {
            std::fprintf(stderr, "platform settings: %s is larger than %zu bytes; using defaults\n", file.path.c_str(),
                         kMaxFileBytes);
            return;
        }
        std::string errors;
        file.entries = parse_setting_entries(text, &errors);
        // "line N: what" becomes "FILE:N: what", as compilers name places.
        size_t start = 0;
        // Each message ends in a newline, so find() succeeds on every round and start ends exactly
        // at errors.size().
        while (start < errors.size()) {
            const size_t end = errors.find('\n', start);
            std::string_view message(errors.data() + start, end - start);
            if (message.substr(0, 5) == "line ") message.remove_prefix(5);
            std::fprintf(stderr, "platform settings: %s:%.*s\n", file.path.c_str(), static_cast<int>(message.size()),
                         message.data());
            start = end + 1;
        }
        // Unknown keys are removed as well as reported, so setting() cannot return a value for
        // them. erase() hands back the next element; advancing the iterator as well would skip
        // one.
        for (auto it = file.entries.begin(); it != file.entries.end();) {
            if (is_known_setting(it->first)) {
                ++it;
                continue;
            }
            std::fprintf(stderr, "platform settings: %s:%zu: unknown key %s (ignored)\n", file.path.c_str(),
                         it->second.line, it->first.c_str());
            it = file.entries.erase(it);
        }
    });
    return file;
}

}  // namespace

// Each line is judged alone: a bad one is reported and the loop goes on. A key set twice keeps its
// last value and the line of that last setting.
std::map<std::string, SettingEntry> parse_setting_entries(std::string_view text, std::string *errors) {
    std::map<std::string, SettingEntry> values;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A newline at the end of the text does not produce an extra empty line, and a last line
        // without one is still parsed.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before any check, so blank, comment and refused lines all keep the numbers in
        // step with an editor's.
        ++line_number;
        auto complain = [&](const char *what) {
            if (errors != nullptr) *errors += "line " + std::to_string(line_number) + ": " + what + "\n";
        };
        if (line.size() > kMaxLineBytes) {
            complain("line too long");
            continue;
        }
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Only the first '=' separates, so "a = b=c" sets a to "b=c". With nothing after it the
        // key is set to an empty string, which differs from not being set.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            complain("expected key = value");
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (!valid_key(key)) {
            complain("bad key");
            continue;
        }
        // Values are later printed through c_str(), where a NUL would cut them short.
        if (value.find('\0') != std::string_view::npos) {
            complain("NUL in value");
            continue;
        }
        values[std::string(key)] = SettingEntry{std::string(value), line_number};
    }
    return values;
}

std::map<std::string, std::string> parse_settings(std::string_view text, std::string *errors) {
    std::map<std::string, std::string> values;
    // The returned map is a temporary that lives for the whole loop, so its values can be moved
    // out.
    for (auto &[key, entry] : parse_setting_entries(text, errors)) values[key] = std::move(entry.value);
    return values;
}

std::string settings_file_path() {
    const char *env = std::getenv(kSettingsEnvironment);
    // A variable that is set but empty counts as unset.
    return (env != nullptr && *env != '\0') ? env : kSettingsDefaultPath;
}

std::string setting_location(std::string_view key) {
    const LoadedFile &file = loaded();
    auto it = file.entries.find(std::string(key));
    if (it == file.entries.end()) return file.path;
    return file.path + ":" + std::to_string(it->second.line);
}

// The checks run from form to range, so the message names the first thing wrong: "0x10" fails as
// not decimal rather than for its leading zero.
std::optional<int64_t> parse_decimal(std::string_view text, int64_t min, int64_t max, std::string *why) {
    const std::string range = std::to_string(min) + ".." + std::to_string(max);
    auto fail = [&](const std::string &what) -> std::optional<int64_t> {
        if (why != nullptr) *why = what;
        return std::nullopt;
    };
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // Nineteen digits reach at most 9999999999999999999, which fits an unsigned 64-bit value, so
    // the sum below cannot wrap.
    if (digits.empty() || digits.size() > 19) return fail("is not a decimal number in " + range);
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("is not a decimal number in " + range);
    }
    // Runs after the digit check and ignores the sign, so "-05" is refused as "0100" is, while a
    // single "0" passes.
    if (digits.size() > 1 && digits.front() == '0')
        return fail("has a leading zero: numbers are decimal, never octal (write it without the 0)");
    uint64_t magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    // Must come before the cast: above INT64_MAX the signed value and its negation would not be
    // representable.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return fail("is outside " + range);
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max) return fail("is outside " + range);
    return value;
}

// Digits are octal with or without a leading 0: "0660" and "660" both give 6*64 + 6*8 = 432. Four
// digits can still exceed the limit, as "1777" does, hence the range check at the end.
std::optional<unsigned> parse_file_mode(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    if (mode > 0777) return std::nullopt;
    return mode;
}

// Returns a copy. An empty string means the file sets the key to nothing; nullopt means it does
// not set it.
std::optional<std::string> setting(std::string_view key) {
    const auto &entries = loaded().entries;
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second.value;
}

namespace {

// An unset key yields the fallback silently, a bad value yields it with a message. The value is
// parsed on each call, so the message repeats with every read of a bad setting.
int64_t read_int(std::string_view key, int64_t fallback, int64_t min, int64_t max) {
    auto value = setting(key);
    if (!value) return fallback;
    std::string why;
    const std::optional<int64_t> parsed = parse_decimal(*value, min, max, &why);
    if (!parsed) {
        std::fprintf(stderr, "platform settings: %s: %.*s = %s %s; using %lld\n", setting_location(key).c_str(),
                     static_cast<int>(key.size()), key.data(), value->c_str(), why.c_str(),
                     static_cast<long long>(fallback));
        return fallback;
    }
    return *parsed;
}

}  // namespace

// Text has no invalid form, so whatever the file holds wins over the default, an empty value
// included.
std::string setting_text(std::string_view key) {
    const SettingSpec *spec = declaration(key, SettingType::text);
    if (spec == nullptr) return std::string();
    auto value = setting(key);
    return value ? *value : std::string(spec->default_value);
}

int64_t setting_int(std::string_view key) {
    const SettingSpec *spec = declaration(key, SettingType::integer);
    if (spec == nullptr) return 0;
    // Every declared default lies within its bounds (platform_settings_test).
    const int64_t fallback = parse_decimal(spec->default_value, spec->min, spec->max, nullptr).value_or(spec->min);
    return read_int(key, fallback, spec->min, spec->max);
}

// In a strict build the caller's numbers are compared with the declaration; otherwise they are
// used as given and the declaration is not consulted.
int64_t setting_int_with(std::string_view key, int64_t fallback, int64_t min, int64_t max) {
#ifdef PLATFORM_SETTINGS_STRICT
    const SettingSpec *spec = declaration(key, SettingType::integer);
    // Compared as text, so the declared default has to be written the way to_string() prints it,
    // such as "1000".
    if (spec != nullptr && std::to_string(fallback) != spec->default_value)
        refuse_reader(key, "has another default than its declaration");
    if (spec != nullptr && (min != spec->min || max != spec->max))
        refuse_reader(key, "has other bounds than its declaration");
#endif
    return read_int(key, fallback, min, max);
}

unsigned setting_mode(std::string_view key) {
    const SettingSpec *spec = declaration(key, SettingType::file_mode);
    if (spec == nullptr) return 0;
    const unsigned fallback = parse_file_mode(spec->default_value).value_or(0);
    auto value = setting(key);
    if (!value) return fallback;
    const std::optional<unsigned> parsed = parse_file_mode(*value);
    if (!parsed) {
        // The fallback is printed in octal, the notation the file uses: 384 appears as 0600.
        std::fprintf(stderr, "platform settings: %s: %.*s = %s is not a file mode (octal, 0..0777); using %04o\n",
                     setting_location(key).c_str(), static_cast<int>(key.size()), key.data(), value->c_str(),
                     fallback);
        return fallback;
    }
    return *parsed;
}

// The words stand only alone; inside a list, as in "1,all", they fail as numbers. Empty text gives
// the empty set, and a repeated number is stored once. One bad item refuses the whole list.
std::optional<NumberSet> parse_number_set(std::string_view text) {
    NumberSet set;
    text = trim(text);
    if (text == "*" || text == "all") {
        set.all = true;
        return set;
    }
    if (text == "none" || text.empty()) return set;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        const std::optional<uint32_t> parsed = parse_u32(item);
        if (!parsed) return std::nullopt;
        set.members[*parsed] = true;
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);  // "5," leaves an empty item, which is refused
    }
    return set;
}

NumberSet setting_number_set(std::string_view key) {
    const SettingSpec *spec = declaration(key, SettingType::number_list);
    if (spec == nullptr) return NumberSet{};
    const std::string_view fallback = spec->default_value;
    auto value = setting(key);
    if (value) {
        auto parsed = parse_number_set(*value);
        if (parsed) return *parsed;
        std::fprintf(stderr, "platform settings: %s: %.*s = %s is not a number list; using %.*s\n",
                     setting_location(key).c_str(), static_cast<int>(key.size()), key.data(), value->c_str(),
                     static_cast<int>(fallback.size()), fallback.data());
    }
    // Reached both when the key is unset and after a bad value was reported.
    return parse_number_set(fallback).value_or(NumberSet{});
}

}  // namespace platform
