// The settings the platform settings file may hold, as the facilities declare
// them: one table per facility with each key's type, default, bounds and one
// line of documentation. A key that no facility declares is reported, with
// its file and line, when the file is read (platform_settings.cpp), so a typo
// never silently leaves a setting at its default.
//
// Each facility declares its table in a file of its own folder, beside the
// code that reads it, with one SettingKeys object at namespace scope:
//
//     const platform::SettingKeys kChannelKeys("channel", {
//         {"channel.timeout_ms", platform::SettingType::integer, "1000", 10, 60000, "bound of one request"},
//     });
//
// and adds that file to the object library platform_setting_keys from its
// own CMakeLists.txt (target_sources). Every program that links
// platform_settings links all of these objects directly, so each process
// knows every key of every facility, including those of facilities it does
// not use itself (imagecheckd reads the same file as snmpd's module).
//
// The readers of platform_settings.h are given a key only and take its
// type, default and bounds from its declaration. In a test build
// (BUILD_TESTING) a reader asked for a key that is not declared, or is
// declared with another type, ends the process, and so does a caller of
// vorlan_setting_int whose own default or bounds differ: every reader that
// runs in a test checks its own key. The documents that list the settings
// (platform.conf(5), the packaged platform.conf) are generated from these
// tables (setting_documents.h).
//
// Declarations run during static initialisation; the lookups may be called
// from any thread afterwards.
#ifndef PLATFORM_SETTINGS_SETTING_KEYS_H
#define PLATFORM_SETTINGS_SETTING_KEYS_H

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

enum class SettingType {
    text,         // setting_text
    integer,      // setting_int, decimal within [min, max]
    file_mode,    // setting_mode, octal
    number_list,  // setting_number_set
};

struct SettingSpec {
    const char *key;
    SettingType type;
    // The built-in value, written as in the file ("" when unset means none).
    const char *default_value;
    int64_t min;  // integers only
    int64_t max;
    const char *summary;  // one line
};

class SettingKeys {
public:
    // `facility` names the declaring facility (for messages and tests); the
    // strings of `specs` must be string literals (they are kept, not copied).
    SettingKeys(const char *facility, std::initializer_list<SettingSpec> specs);
    // The same for rows kept in an array of their own (the module's, whose
    // code takes its defaults from them); the array must outlive the process.
    SettingKeys(const char *facility, std::span<const SettingSpec> specs);
};

// The declaration of `key`, or null.
const SettingSpec *declared_setting(std::string_view key);

// Whether some facility declared `key`.
bool is_known_setting(std::string_view key);

// The facility that declared `key`, or null.
const char *setting_facility(std::string_view key);

// Every declaration, ordered by key.
std::vector<SettingSpec> declared_settings();

}  // namespace platform

#endif
