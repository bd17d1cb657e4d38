// The documents that list the platform settings, generated from the
// facilities' tables (setting_keys.h) when the project is built, so that no
// key, default or bound is written twice:
//
// - platform.conf(5): its template (man/platform.conf.5.scd.in) holds the
//   line @SETTING_KEYS@, replaced by every system key (not bench.*) in key
//   order, each as "*key* (default)" (integers "(default; min..max)") with
//   its one line of documentation. A block that starts with the line
//   "@NOTE key@" and goes on with the tab-indented lines after it says more
//   about one key; it is moved under that key's line.
// - the packaged platform.conf: its template (packaging/etc/platform.conf.in)
//   holds the lines the package sets, each with its reason, and the line
//   @SETTING_DEFAULTS@, replaced by every other system key as a
//   commented-out line with its built-in value, under its one line of
//   documentation.
//
// A template that sets, or notes, a key no facility declares is refused.
#ifndef PLATFORM_SETTINGS_SETTING_DOCUMENTS_H
#define PLATFORM_SETTINGS_SETTING_DOCUMENTS_H

#include <string>
#include <string_view>

namespace platform {

constexpr std::string_view kManPageKeysMarker = "@SETTING_KEYS@";
constexpr std::string_view kPackagedDefaultsMarker = "@SETTING_DEFAULTS@";

// The page from its template; false with a message in `error` when the
// template has no marker or notes a key that is not a declared system key.
bool generate_man_page(std::string_view page_template, std::string *page, std::string *error);

// The packaged file from its template; false with a message in `error` when
// the template has no marker, does not parse, or sets a key no facility
// declares.
bool generate_packaged_file(std::string_view file_template, std::string *file, std::string *error);

}  // namespace platform

#endif
