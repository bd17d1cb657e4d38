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
constexpr const char *kDefaultCatalogPath = "/etc/vorlan/imagecheckd/catalog.json";
constexpr const char *kDefaultDatabasePath = "/var/lib/vorlan/imagecheckd/operations.db";
constexpr size_t kMaxConfigBytes = 64 * 1024;

struct DaemonConfig {
    std::string catalog = kDefaultCatalogPath;
    std::string database = kDefaultDatabasePath;  // operations and findings, kept across restarts
    size_t max_operations = 4096;  // 1..1048576
    size_t workers = 2;            // 1..64
    size_t max_findings = 10000;   // per operation, 1..1000000
    size_t max_clients = 32;       // 1..1024
    size_t max_findings_bytes = size_t{64} << 20;  // all operations together, 65536..4294967295
    size_t max_finished_age = 86400;               // seconds a finished operation is kept, 1..315360000
};

struct CommandLine {
    std::string config_path;  // empty: the default file, if it exists
    std::string socket_path;  // empty: the platform setting
    bool foreground = false;
    bool help = false;
    bool version = false;
};

// The daemon's numeric settings in the platform settings' form (key, type,
// default, bounds, summary), each with the field it sets; the defaults are
// those of DaemonConfig's initialisers.
struct DaemonSizeSetting {
    platform::SettingSpec spec;
    size_t DaemonConfig::*field;
};
std::span<const DaemonSizeSetting> daemon_size_settings();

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
