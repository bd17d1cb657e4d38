// Platform settings: one key = value file read once per process.
//
// The file is named by the environment variable VORLAN_PLATFORM_CONF, or is
// /etc/vorlan/platform.conf when that is unset. A missing file means every
// setting has its default. Lines are `key = value`; blank lines and lines
// starting with '#' are ignored. Keys are lower case letters, digits, '.',
// '_' and '-'. The file is bounded (64 KiB, lines of 1024 bytes); a line that
// does not parse, and a key that no facility declares (setting_keys.h), is
// reported once on standard error with the file and line, and skipped.
// Numbers are decimal: a leading zero (0100) is refused, never read as octal;
// file modes are the one exception, written in octal as chmod takes them.
// Thread-safe.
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

// Exit status of a test-build process whose setting reader disagrees with
// the key's declaration (setting_keys.h): one line names the key first.
constexpr int kDisagreeingReaderExit = 70;

// Parses settings text; malformed lines go to `errors` (one message each,
// "line N: ...", ended by a newline).
std::map<std::string, std::string> parse_settings(std::string_view text, std::string *errors);

// The same, keeping the line of each key (the last line that sets it).
struct SettingEntry {
    std::string value;
    size_t line = 0;
};
std::map<std::string, SettingEntry> parse_setting_entries(std::string_view text, std::string *errors);

// The path of this process's settings file (VORLAN_PLATFORM_CONF or the default).
std::string settings_file_path();

// "FILE:LINE" of `key` in this process's file, for messages; the file alone
// when the key is not set.
std::string setting_location(std::string_view key);

// A decimal integer within [min, max]: an optional '-', then digits without a
// leading zero (0 itself is fine). On failure `why` (may be null) says what
// is wrong, e.g. "is not a decimal number in 10..60000".
std::optional<int64_t> parse_decimal(std::string_view text, int64_t min, int64_t max, std::string *why);

// A file mode as chmod takes it: one to four octal digits, at most 0777.
std::optional<unsigned> parse_file_mode(std::string_view text);

// The value of `key`, or nullopt when the file does not set it.
std::optional<std::string> setting(std::string_view key);

// The readers of a declared setting (setting_keys.h). Each is given the key
// only and takes the type, the default and (integers) the bounds from the
// key's declaration, so no reader repeats them. A value that does not parse
// is reported with file and line on standard error and the declared default
// is used. A key that is not declared, or is declared with another type, is
// a fault of the reader: it is reported, and in a test build ends the
// process (kDisagreeingReaderExit); otherwise the reader answers as for an
// empty default (nothing, 0, no numbers).

// A text setting: its value, or the declared default when unset.
std::string setting_text(std::string_view key);

// An integer setting within the declared bounds (parse_decimal).
int64_t setting_int(std::string_view key);

// A file-mode setting (parse_file_mode).
unsigned setting_mode(std::string_view key);

// An integer setting for a caller that carries its own default and bounds:
// the C face vorlan_setting_int, whose callers must also run on a platform
// without it. In a test build they must be the declared ones (the process
// ends otherwise, as above).
int64_t setting_int_with(std::string_view key, int64_t fallback, int64_t min, int64_t max);

// A set of 32-bit numbers written as a comma-separated list of decimal or
// 0x-hex numbers, or "*" for all of them, or "none" for none.
struct NumberSet {
    bool all = false;
    std::map<uint32_t, bool> members;
    bool contains(uint32_t value) const { return all || members.count(value) != 0; }
};
std::optional<NumberSet> parse_number_set(std::string_view text);

// A number-list setting.
NumberSet setting_number_set(std::string_view key);

}  // namespace platform

#endif
