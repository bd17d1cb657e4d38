// The keys the platform settings file may hold, as the facilities declare
// them. A key that no facility declares is reported, with its file and line,
// when the file is read (platform_settings.cpp), so a typo never silently
// leaves a setting at its default.
//
// Each facility declares its keys in a file of its own folder, beside the
// code that reads them, with one SettingKeys object at namespace scope:
//
//     const platform::SettingKeys kChannelKeys("channel", {"channel.socket", "channel.timeout_ms"});
//
// and adds that file to the object library platform_setting_keys from its
// own CMakeLists.txt (target_sources). Every program that links
// platform_settings links all of these objects directly, so each process
// knows every key of every facility, including those of facilities it does
// not use itself (imagecheckd reads the same file as snmpd's module).
//
// Declarations run during static initialisation; is_known_setting may be
// called from any thread afterwards.
#ifndef PLATFORM_SETTINGS_SETTING_KEYS_H
#define PLATFORM_SETTINGS_SETTING_KEYS_H

#include <initializer_list>
#include <string_view>

namespace platform {

class SettingKeys {
public:
    // `facility` names the declaring facility (for messages and tests);
    // `keys` must be string literals (they are kept, not copied).
    SettingKeys(const char *facility, std::initializer_list<const char *> keys);
};

// Whether some facility declared `key`.
bool is_known_setting(std::string_view key);

// The facility that declared `key`, or null.
const char *setting_facility(std::string_view key);

}  // namespace platform

#endif
