// Platform settings: one key = value file read once per process.
//
// The file is named by the environment variable VORLAN_PLATFORM_CONF, or is
// /etc/vorlan/platform.conf when that is unset. A missing file means every
// setting has its default. Lines are `key = value`; blank lines and lines
// starting with '#' are ignored. Keys are lower case letters, digits, '.',
// '_' and '-'. The file is bounded (64 KiB, lines of 1024 bytes); a line that
// does not parse is reported once on standard error and skipped. Thread-safe.
#ifndef PLATFORM_SETTINGS_PLATFORM_SETTINGS_H
#define PLATFORM_SETTINGS_PLATFORM_SETTINGS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr const char *kSettingsEnvironment = "VORLAN_PLATFORM_CONF";
constexpr const char *kSettingsDefaultPath = "/etc/vorlan/platform.conf";

// Parses settings text; malformed lines go to `errors` (one message each).
std::map<std::string, std::string> parse_settings(std::string_view text, std::string *errors);

// The value of `key`, or nullopt when the file does not set it.
std::optional<std::string> setting(std::string_view key);

// The value of `key`, or `fallback`.
std::string setting_or(std::string_view key, std::string_view fallback);

// An integer setting within [min, max]; `fallback` when unset, and also
// (with a message on standard error) when the value is not such a number.
int64_t setting_int(std::string_view key, int64_t fallback, int64_t min, int64_t max);

// A set of 32-bit numbers written as a comma-separated list of decimal or
// 0x-hex numbers, or "*" for all of them, or "none" for none.
struct NumberSet {
    bool all = false;
    std::map<uint32_t, bool> members;
    bool contains(uint32_t value) const { return all || members.count(value) != 0; }
};
std::optional<NumberSet> parse_number_set(std::string_view text);
NumberSet setting_number_set(std::string_view key, std::string_view fallback);

}  // namespace platform

#endif
