/*
 * Turns the command line and the configuration file into settings. One table, kDaemonKeys, drives
 * the file's side: the DaemonConfig constructor takes the defaults from it, and
 * parse_daemon_config looks up keys, kinds and bounds in it. load_daemon_config reads the file
 * into memory and passes the text to that parser, which lays the values over the config it is
 * given. The command line is parsed separately into its own struct and touches no DaemonConfig.
 */
#include "daemon_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform_settings.h"  // parse_settings: the same syntax as the platform file

namespace imagecheckd {
namespace {

constexpr size_t kMaxPathBytes = 4095;

using platform::SettingType;
// Each row sets one of its two member pointers and leaves the other null; that choice, not the
// declared type, decides how the value is parsed and stored. The 0, 0 bounds of the path rows are
// not used here, since paths are limited by kMaxPathBytes instead.
constexpr DaemonSetting kDaemonKeys[] = {
    {{"catalog", SettingType::text, "/etc/vorlan/imagecheckd/catalog.json", 0, 0, "what the device runs"},
     &DaemonConfig::catalog, nullptr},
    {{"database", SettingType::text, "/var/lib/vorlan/imagecheckd/operations.db", 0, 0,
      "where operations and findings are kept across restarts"},
     &DaemonConfig::database, nullptr},
    {{"max_operations", SettingType::integer, "4096", 1, 1048576, "operations held at once"}, nullptr,
     &DaemonConfig::max_operations},
    {{"workers", SettingType::integer, "2", 1, 64, "checks run at the same time"}, nullptr, &DaemonConfig::workers},
    {{"max_findings", SettingType::integer, "10000", 1, 1000000, "findings kept per operation"}, nullptr,
     &DaemonConfig::max_findings},
    {{"max_clients", SettingType::integer, "32", 1, 1024, "connections served at once"}, nullptr,
     &DaemonConfig::max_clients},
    {{"max_findings_bytes", SettingType::integer, "67108864", 65536, 4294967295LL,
      "bytes of findings of all operations together"},
     nullptr, &DaemonConfig::max_findings_bytes},
    {{"max_finished_age", SettingType::integer, "86400", 1, 315360000, "seconds a finished operation is kept"},
     nullptr, &DaemonConfig::max_finished_age},
};

// Decimal digits only: no sign, no hex, no blanks, no leading zero (never octal).
bool parse_size(const std::string &text, size_t min, size_t max, size_t *out, std::string *why) {
    const auto value = platform::parse_decimal(text, static_cast<int64_t>(min), static_cast<int64_t>(max), why);
    if (!value) return false;
    *out = static_cast<size_t>(*value);
    return true;
}

}  // namespace

DaemonConfig::DaemonConfig() {
    // The number fields have no initialisers of their own, so a new one without a row in the table
    // would stay uninitialised.
    for (const DaemonSetting &s : kDaemonKeys) {
        if (s.path != nullptr) this->*(s.path) = s.spec.default_value;
        // A declared number is decimal and within its bounds (daemon_config_test).
        if (s.size != nullptr) this->*(s.size) = static_cast<size_t>(std::strtoull(s.spec.default_value, nullptr, 10));
    }
}

// The span views a static table, so it stays valid for the whole run.
std::span<const DaemonSetting> daemon_settings() { return kDaemonKeys; }

bool parse_command_line(int argc, const char *const *argv, CommandLine *out, std::string *error) {
    *out = CommandLine{};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the value and moves i onto it, so the loop's own ++i then
        // steps past it. With "--config a.conf --foreground", i goes from 1 to 2 here and the loop
        // goes on at 3. An empty value is refused because an empty path in CommandLine means the
        // option was not given. A value that looks like an option is still taken as the value.
        auto value_of = [&](std::string *dest) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = std::string(arg) + " needs a value";
                return false;
            }
            *dest = argv[++i];
            if (dest->size() > kMaxPathBytes) {
                *error = std::string(arg) + ": path too long";
                return false;
            }
            return true;
        };
        if (arg == "--config") {
            if (!value_of(&out->config_path)) return false;
        } else if (arg == "--socket") {
            if (!value_of(&out->socket_path)) return false;
        } else if (arg == "--foreground") {
            out->foreground = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so an unknown argument later in the line still makes the
            // call fail.
            out->help = true;
        } else if (arg == "--version") {
            out->version = true;
        } else {
            *error = "unknown argument: " + std::string(arg);
            return false;
        }
    }
    return true;
}

bool parse_daemon_config(std::string_view text, DaemonConfig *config, std::string *error) {
    std::string syntax_errors;
    const auto entries = platform::parse_setting_entries(text, &syntax_errors);
    // Syntax errors come before any key is looked at, and only the first line of them is reported.
    if (!syntax_errors.empty()) {
        *error = syntax_errors.substr(0, syntax_errors.find('\n'));
        return false;
    }
    // Values go into a copy that replaces *config only at the end, so an error in a later entry
    // leaves the caller's settings as they were.
    DaemonConfig result = *config;
    for (const auto &[key, entry] : entries) {
        const std::string &value = entry.value;
        const std::string where = "line " + std::to_string(entry.line) + ": ";
        const DaemonSetting *known = nullptr;
        for (const auto &k : kDaemonKeys) {
            if (key == k.spec.key) known = &k;
        }
        if (known == nullptr) {
            *error = where + "unknown key: " + key;
            return false;
        }
        if (known->path != nullptr) {
            if (value.empty() || value.size() > kMaxPathBytes) {
                *error = where + key + ": expected a path of 1.." + std::to_string(kMaxPathBytes) + " bytes";
                return false;
            }
            result.*(known->path) = value;
            continue;
        }
        std::string why;
        // The bounds are inclusive: max_clients takes 1 and 1024 but refuses 0 and 1025.
        if (!parse_size(value, static_cast<size_t>(known->spec.min), static_cast<size_t>(known->spec.max),
                        &(result.*(known->size)), &why)) {
            *error = where + key + " = " + value + " " + why;
            return false;
        }
    }
    *config = result;
    return true;
}

bool load_daemon_config(const std::string &path, bool must_exist, DaemonConfig *config, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a file that does not exist is excused, and the config then keeps its values. One
        // that exists but cannot be opened, for lack of permission say, is an error even for the
        // default path.
        if (!must_exist && errno == ENOENT) return true;
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the limit is asked for, so an oversized file shows itself without being
    // read whole: 65536 bytes pass, while a count of 65537 is refused below.
    std::string text(kMaxConfigBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so
    // only badbit counts as a read error.
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
        *error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    if (!parse_daemon_config(text, config, error)) {
        // "line N: what" becomes "PATH:N: what", as compilers name places.
        if (error->compare(0, 5, "line ") == 0)
            *error = path + ":" + error->substr(5);
        else
            *error = path + ": " + *error;
        return false;
    }
    return true;
}

const char *usage_text() {
    // The default path is spelled out in this text as well as in kDefaultConfigPath, and the
    // options repeat those of parse_command_line, so a change there has to be made here too.
    return "usage: imagecheckd [--config FILE] [--socket PATH] [--foreground] [--help] [--version]\n"
           "  --config FILE   daemon settings (default /etc/vorlan/imagecheckd/imagecheckd.conf,\n"
           "                  read when it exists)\n"
           "  --socket PATH   listen here instead of the platform setting channel.socket\n"
           "  --foreground    stay in the foreground (default: detach once listening)\n"
           "  --help          print this text\n"
           "  --version       print the version\n"
           "Signals: SIGHUP reloads the catalog, SIGTERM and SIGINT stop the service.\n";
}

}  // namespace imagecheckd
