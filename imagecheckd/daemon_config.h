// The daemon's command line and its own configuration file.
//
// Command line: imagecheckd [--config FILE] [--socket PATH] [--foreground]
// [--help] [--version]. The config file holds `key = value` lines (the platform's
// settings syntax); every key is optional, an unknown key or a value out of
// range is an error, so a typo never goes unnoticed. Without --config the
// default file is read when it exists; a file named with --config must
// exist. Without --socket the daemon listens at the platform setting
// `channel.socket`, the same one the module's side of the channel reads.
// Pure functions except load_daemon_config, which reads one bounded file.
#ifndef IMAGECHECKD_DAEMON_CONFIG_H
#define IMAGECHECKD_DAEMON_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "setting_keys.h"  // SettingSpec: the platform settings' form of a setting

namespace imagecheckd {

constexpr const char *kDefaultConfigPath = "/etc/vorlan/imagecheckd/imagecheckd.conf";
constexpr size_t kMaxConfigBytes = 64 * 1024;

// The daemon's settings; each field is one key of daemon_settings(), and a
// new DaemonConfig holds the declared defaults.
struct DaemonConfig {
    DaemonConfig();
    std::string catalog;
    std::string database;  // operations and findings, kept across restarts
    size_t max_operations;
    size_t workers;
    size_t max_findings;  // per operation
    size_t max_clients;
    size_t max_findings_bytes;  // all operations together
    size_t max_finished_age;    // seconds a finished operation is kept
};

struct CommandLine {
    std::string config_path;  // empty: the default file, if it exists
    std::string socket_path;  // empty: the platform setting
    bool foreground = false;
    bool help = false;
    bool version = false;
};

// The daemon's settings, declared as the platform's are (key, type, default,
// bounds, one line; setting_keys.h), each with the field it sets: a path
// (text) or a number (integer). The one table of them: the parser reads
// from it and DaemonConfig takes its defaults from it.
struct DaemonSetting {
    platform::SettingSpec spec;
    std::string DaemonConfig::*path;  // text
    size_t DaemonConfig::*size;       // integer
};
std::span<const DaemonSetting> daemon_settings();

// Parses argv. Returns false with a message in `error` on a bad command line.
bool parse_command_line(int argc, const char *const *argv, CommandLine *out, std::string *error);

// Applies config text over `config`. Returns false with a message naming
// the line or key on the first error.
bool parse_daemon_config(std::string_view text, DaemonConfig *config, std::string *error);

// Reads the file at `path` (at most kMaxConfigBytes) and applies it. A
// missing file is an error only when `must_exist`.
bool load_daemon_config(const std::string &path, bool must_exist, DaemonConfig *config, std::string *error);

const char *usage_text();

}  // namespace imagecheckd

#endif
