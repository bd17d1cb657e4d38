#include "platform_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A decimal number, or 0x followed by hex digits, that fits 32 bits; nothing
// else (no sign, no blanks, no octal).
std::optional<uint32_t> parse_u32(std::string_view text) {
    unsigned base = 10;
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

const std::map<std::string, std::string> &loaded() {
    static std::once_flag once;
    static std::map<std::string, std::string> values;
    std::call_once(once, [] {
        const char *env = std::getenv(kSettingsEnvironment);
        const std::string path = (env != nullptr && *env != '\0') ? env : kSettingsDefaultPath;
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        std::string text(kMaxFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxFileBytes) {
            std::fprintf(stderr, "platform settings: %s is larger than %zu bytes; using defaults\n", path.c_str(),
                         kMaxFileBytes);
            return;
        }
        std::string errors;
        values = parse_settings(text, &errors);
        if (!errors.empty()) std::fprintf(stderr, "platform settings: %s: %s", path.c_str(), errors.c_str());
    });
    return values;
}

}  // namespace

std::map<std::string, std::string> parse_settings(std::string_view text, std::string *errors) {
    std::map<std::string, std::string> values;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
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
        if (value.find('\0') != std::string_view::npos) {
            complain("NUL in value");
            continue;
        }
        values[std::string(key)] = std::string(value);
    }
    return values;
}

std::optional<std::string> setting(std::string_view key) {
    const auto &values = loaded();
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::string setting_or(std::string_view key, std::string_view fallback) {
    auto value = setting(key);
    return value ? *value : std::string(fallback);
}

int64_t setting_int(std::string_view key, int64_t fallback, int64_t min, int64_t max) {
    auto value = setting(key);
    if (!value) return fallback;
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(value->c_str(), &end, 0);
    if (errno != 0 || end == value->c_str() || *end != '\0' || parsed < min || parsed > max) {
        std::fprintf(stderr, "platform settings: %.*s = %s is not a number in %lld..%lld; using %lld\n",
                     static_cast<int>(key.size()), key.data(), value->c_str(), static_cast<long long>(min),
                     static_cast<long long>(max), static_cast<long long>(fallback));
        return fallback;
    }
    return parsed;
}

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

NumberSet setting_number_set(std::string_view key, std::string_view fallback) {
    auto value = setting(key);
    if (value) {
        auto parsed = parse_number_set(*value);
        if (parsed) return *parsed;
        std::fprintf(stderr, "platform settings: %.*s = %s is not a number list; using %.*s\n",
                     static_cast<int>(key.size()), key.data(), value->c_str(), static_cast<int>(fallback.size()),
                     fallback.data());
    }
    return parse_number_set(fallback).value_or(NumberSet{});
}

}  // namespace platform
