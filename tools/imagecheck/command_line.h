// The imagecheck command's own words: the operands after net-snmp's
// connection options (AGENT ..., the command and its words), and the help
// text. Pure functions; called by main.
//
// The agents come first, the command word after them; an agent named like
// a command word is written with its transport (udp:check). A check with
// other than one agent, with an inventory or with a fleet report format is a
// fleet run; the other commands work on one agent.
//
//     [AGENT ...] check URI [--keep] [--timeout SECONDS] [--deadline SECONDS]
//                 [--inventory FILE] [--ansible FILE] [--group NAME] [--address-var VAR]
//                 [-j N] [--json | --ndjson | --csv | --nagios]
//     list [--json]
//     show INDEX [--json]
//     delete INDEX
//     cleanup [--all | --older-than DURATION] [--json]
#ifndef TOOLS_IMAGECHECK_COMMAND_LINE_H
#define TOOLS_IMAGECHECK_COMMAND_LINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagecheck {

enum class CommandKind { check, list, show, remove, cleanup };

constexpr double kDefaultTimeoutSeconds = 60.0;
constexpr double kMaxTimeoutSeconds = 86400.0;
constexpr int64_t kMaxDurationDays = 36500;

enum class OutputFormat { text, json, ndjson, csv, nagios };

struct CommandRequest {
    CommandKind kind = CommandKind::list;
    std::vector<std::string> agents;       // as given, before the command word
    std::vector<std::string> inventories;  // check: plain inventory files
    std::vector<std::string> ansible;      // check: Ansible inventory sources (files, folders)
    std::vector<std::string> groups;       // check: Ansible groups to select (none: all hosts)
    std::string address_var;               // check: the host variable that holds the agent's address
    size_t jobs = 32;                      // check: agents in flight
    OutputFormat format = OutputFormat::text;
    std::string uri;     // check
    uint32_t index = 0;  // show, delete
    bool keep = false;   // check
    bool json = false;   // check, list, show, cleanup
    bool all = false;    // cleanup: checks in progress too
    std::optional<int64_t> older_than_ms;             // cleanup: only finished checks that ended before now minus this
    double timeout_seconds = kDefaultTimeoutSeconds;  // check, per agent
    double deadline_seconds = 0;  // check: the whole run's bound (fleet_command.h), 0 for none

    bool fleet() const {
        return kind == CommandKind::check && (agents.size() != 1 || !inventories.empty() || !ansible.empty() ||
                                              format == OutputFormat::ndjson || format == OutputFormat::csv ||
                                              format == OutputFormat::nagios || deadline_seconds > 0);
    }
};

struct CommandParse {
    bool ok = false;
    CommandRequest request;
    std::string error;  // when !ok: what is wrong, in one line
};

// `operands`: the agents, the command word and the command's words.
CommandParse parse_command(const std::vector<std::string> &operands);

// A duration of cleanup --older-than: numbers with the units d, h, m and s,
// each unit once and larger ones first ("90s", "30m", "12h", "7d", "1d12h"),
// at most kMaxDurationDays; into milliseconds.
bool parse_duration(const std::string &text, int64_t *ms);

// An operation index: decimal 1..4294967295, nothing else.
bool parse_index(const std::string &text, uint32_t *index);

// What main must know of net-snmp's options before net-snmp parses them:
// whether help was asked for, and whether a debug option was given (-d dumps
// packets, -D prints net-snmp's debug lines: both would show credentials, so
// the command refuses them), whether -V, --version or -H asks to print and
// end, and whether one of the command's own options (--inventory, -j, ...)
// was written there, where net-snmp would take it for a snmp.conf setting of
// its own and its value for the agent. `args` is the whole command line, program name
// first; the scan follows net-snmp's option letters and stops at AGENT.
struct OptionScan {
    bool help = false;       // -h or --help
    bool version = false;    // -V or --version
    bool config_help = false;  // -H: net-snmp lists its snmp.conf settings
    char debug_option = 0;   // 'd' or 'D' when given
    std::string command_option;        // the first of the command's options before AGENT, as written
    std::string command_option_value;  // the word after it when it takes a value
    size_t first_operand = 0;  // index in args of AGENT (args.size() when there is none)
};
OptionScan scan_connection_options(const std::vector<std::string> &args);

// The usage error for scan.command_option: what net-snmp would take it and
// the next word for, and where it goes.
std::string misplaced_option_error(const std::vector<std::string> &args, const OptionScan &scan);

// The help text after the "Usage:" line that net-snmp's options follow.
const char *command_help();

}  // namespace imagecheck

#endif
