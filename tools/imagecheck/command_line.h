// The imagecheck command's own words: everything after AGENT on the command
// line (net-snmp parses the connection options before AGENT), and the help
// text. Pure functions; called by main.
//
//     check URI [--keep] [--json] [--timeout SECONDS]
//     list [--json]
//     show INDEX [--json]
//     delete INDEX
#ifndef TOOLS_IMAGECHECK_COMMAND_LINE_H
#define TOOLS_IMAGECHECK_COMMAND_LINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace imagecheck {

enum class CommandKind { check, list, show, remove };

constexpr double kDefaultTimeoutSeconds = 60.0;
constexpr double kMaxTimeoutSeconds = 86400.0;

struct CommandRequest {
    CommandKind kind = CommandKind::list;
    std::string uri;     // check
    uint32_t index = 0;  // show, delete
    bool keep = false;   // check
    bool json = false;   // check, list, show
    double timeout_seconds = kDefaultTimeoutSeconds;  // check
};

struct CommandParse {
    bool ok = false;
    CommandRequest request;
    std::string error;  // when !ok: what is wrong, in one line
};

CommandParse parse_command(const std::vector<std::string> &words);

// An operation index: decimal 1..4294967295, nothing else.
bool parse_index(const std::string &text, uint32_t *index);

// What main must know of net-snmp's options before net-snmp parses them:
// whether help was asked for, and whether a debug option was given (-d dumps
// packets, -D prints net-snmp's debug lines: both would show credentials, so
// the command refuses them). `args` is the whole command line, program name
// first; the scan follows net-snmp's option letters and stops at AGENT.
struct OptionScan {
    bool help = false;       // -h or --help
    bool version = false;    // --version (net-snmp's -V prints net-snmp's own)
    char debug_option = 0;   // 'd' or 'D' when given
};
OptionScan scan_connection_options(const std::vector<std::string> &args);

// The help text after the "Usage:" line that net-snmp's options follow.
const char *command_help();

}  // namespace imagecheck

#endif
