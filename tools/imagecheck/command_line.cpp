// The command's own words; see command_line.h.
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "image_uri.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

CommandParse failure(std::string error) {
    CommandParse p;
    p.error = std::move(error);
    return p;
}

bool parse_seconds(const std::string &text, double *seconds) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '.') return false;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
    if (value <= 0 || value > kMaxTimeoutSeconds) return false;
    *seconds = value;
    return true;
}

struct Allowed {
    bool keep, json, timeout, all;
};

bool is_command_word(const std::string &w) {
    return w == "check" || w == "list" || w == "show" || w == "delete" || w == "cleanup";
}

bool parse_jobs(const std::string &text, size_t *jobs) {
    if (text.empty() || text.size() > 4) return false;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    if (value < 1 || value > 512) return false;
    *jobs = value;
    return true;
}

bool is_name(const std::string &text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

Allowed allowed_options(CommandKind kind) {
    switch (kind) {
    case CommandKind::check: return {true, true, true, false};
    case CommandKind::list:
    case CommandKind::show: return {false, true, false, false};
    case CommandKind::remove: return {false, true, false, false};
    case CommandKind::cleanup: return {false, true, false, true};
    }
    return {false, false, false, false};
}

}  // namespace

bool parse_index(const std::string &text, uint32_t *index) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX) return false;
    *index = static_cast<uint32_t>(value);
    return true;
}

CommandParse parse_command(const std::vector<std::string> &operands) {
    CommandRequest r;
    size_t at = 0;
    while (at < operands.size() && !is_command_word(operands[at])) r.agents.push_back(operands[at++]);
    if (at == operands.size()) {
        if (operands.size() == 2) return failure("unknown command '" + operands[1] + "' (check, list, show, delete or cleanup)");
        return failure("no command given (check, list, show, delete or cleanup)");
    }
    const std::vector<std::string> words(operands.begin() + static_cast<long>(at), operands.end());
    const std::string &verb = words[0];
    if (verb == "check") r.kind = CommandKind::check;
    else if (verb == "list") r.kind = CommandKind::list;
    else if (verb == "show") r.kind = CommandKind::show;
    else if (verb == "delete") r.kind = CommandKind::remove;
    else if (verb == "cleanup") r.kind = CommandKind::cleanup;
    else return failure("unknown command '" + verb + "' (check, list, show, delete or cleanup)");

    const Allowed allowed = allowed_options(r.kind);
    std::vector<std::string> operands_of_verb;
    bool options_done = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (options_done || w.size() < 2 || w[0] != '-') {
            operands_of_verb.push_back(w);
            continue;
        }
        if (w == "--") {
            options_done = true;
        } else if (w == "--keep" && allowed.keep) {
            r.keep = true;
        } else if (w == "--json" && allowed.json && r.kind != CommandKind::check) {
            r.json = true;
        } else if (w == "--all" && allowed.all) {
            r.all = true;
        } else if (r.kind == CommandKind::cleanup && w.rfind("--older-than", 0) == 0) {
            return failure("cleanup cannot choose checks by age: the agent tells no check's creation time, "
                           "so no manager can know it; imagecheckd ages finished checks out by itself");
        } else if (r.kind == CommandKind::check &&
                   (w == "--ndjson" || w == "--csv" || w == "--nagios" || w == "--json")) {
            const OutputFormat f = w == "--json" ? OutputFormat::json
                                   : w == "--ndjson" ? OutputFormat::ndjson
                                   : w == "--csv" ? OutputFormat::csv : OutputFormat::nagios;
            if (r.format != OutputFormat::text && r.format != f)
                return failure("choose one of --json, --ndjson, --csv and --nagios");
            r.format = f;
            r.json = f == OutputFormat::json;
        } else if (r.kind == CommandKind::check &&
                   (w == "--inventory" || w == "--ansible" || w == "--group" || w == "--address-var" || w == "-j" ||
                    w == "--jobs")) {
            if (i + 1 >= words.size()) return failure(w + " needs a value");
            const std::string &value = words[++i];
            if (w == "--inventory") {
                r.inventories.push_back(value);
            } else if (w == "--ansible") {
                r.ansible.push_back(value);
            } else if (w == "--group") {
                if (!is_name(value)) return failure("--group wants a group name, not '" + value + "'");
                r.groups.push_back(value);
            } else if (w == "--address-var") {
                if (!is_name(value)) return failure("--address-var wants a variable name, not '" + value + "'");
                r.address_var = value;
            } else if (!parse_jobs(value, &r.jobs)) {
                return failure(w + " wants a number of agents from 1 to 512, not '" + value + "'");
            }
        } else if ((w == "--timeout" || w.rfind("--timeout=", 0) == 0 || w == "--deadline" ||
                    w.rfind("--deadline=", 0) == 0) && allowed.timeout) {
            const bool deadline = w.rfind("--deadline", 0) == 0;
            const std::string name = deadline ? "--deadline" : "--timeout";
            std::string value;
            if (w == name) {
                if (i + 1 >= words.size()) return failure(name + " needs a number of seconds");
                value = words[++i];
            } else {
                value = w.substr(name.size() + 1);
            }
            if (!parse_seconds(value, deadline ? &r.deadline_seconds : &r.timeout_seconds))
                return failure(name + " wants seconds, more than 0 and at most 86400, not '" + value + "'");
        } else {
            return failure("'" + verb + "' takes no option '" + w + "'");
        }
    }

    if (r.kind != CommandKind::check && r.agents.size() != 1)
        return failure(verb + (r.agents.empty() ? " wants the agent before it" : " works on one agent at a time"));
    if (!r.groups.empty() && r.ansible.empty()) return failure("--group selects hosts of an --ansible inventory");
    switch (r.kind) {
    case CommandKind::check:
        if (operands_of_verb.size() != 1) return failure("check wants one image URI, e.g. flash:images/new.img");
        r.uri = operands_of_verb[0];
        if (const std::string refusal = image_uri_refusal(r.uri); !refusal.empty()) return failure(refusal);
        break;
    case CommandKind::list:
    case CommandKind::cleanup:
        if (!operands_of_verb.empty()) return failure(verb + " takes no operands");
        break;
    case CommandKind::show:
    case CommandKind::remove:
        if (operands_of_verb.size() != 1) return failure(verb + " wants one operation index");
        if (!parse_index(operands_of_verb[0], &r.index))
            return failure("'" + operands_of_verb[0] + "' is not an operation index (1 to 4294967295)");
        break;
    }
    CommandParse p;
    p.ok = true;
    p.request = r;
    return p;
}

OptionScan scan_connection_options(const std::vector<std::string> &args) {
    // net-snmp's client option letters; a ':' follows those taking a value
    static const std::string kLetters = "Y:VhHm:M:O:I:P:D:dv:r:t:c:Z:e:E:n:u:l:x:X:a:A:p:T:-:3:L:s:";
    OptionScan scan;
    scan.first_operand = args.size();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            scan.first_operand = i + 1;
            break;
        }
        if (a.size() < 2 || a[0] != '-') {  // AGENT
            scan.first_operand = i;
            break;
        }
        for (size_t j = 1; j < a.size(); ++j) {
            const char letter = a[j];
            const size_t at = letter == ':' ? std::string::npos : kLetters.find(letter);
            const bool takes_value = at != std::string::npos && at + 1 < kLetters.size() && kLetters[at + 1] == ':';
            if (letter == 'h') scan.help = true;
            if ((letter == 'd' || letter == 'D') && scan.debug_option == 0) scan.debug_option = letter;
            if (!takes_value) continue;
            const std::string value = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
            if (letter == '-' && value == "help") scan.help = true;
            if (letter == '-' && value == "version") scan.version = true;
            break;
        }
    }
    return scan;
}

const char *command_help() {
    return "Usage: imagecheck [NET-SNMP OPTIONS] AGENT COMMAND ...\n"
           "       imagecheck [NET-SNMP OPTIONS] [AGENT ...] check URI [FLEET OPTIONS]\n"
           "\n"
           "Runs image checks through SNMP agents that serve the image-check MIB.\n"
           "\n"
           "Commands:\n"
           "  check URI [--keep] [--json] [--timeout SECONDS]\n"
           "        check an image, e.g. flash:images/new.img: create a check on a random\n"
           "        operation index, follow it until it ends (at most SECONDS per agent,\n"
           "        default 60), print its findings, and remove it (unless --keep)\n"
           "  list [--json]            the checks the agent holds\n"
           "  show INDEX [--json]      status and findings of one check\n"
           "  delete INDEX [--json]    remove one check\n"
           "  cleanup [--all] [--json] remove every finished check the agent holds\n"
           "                           (--all: checks in progress too, other managers' included)\n"
           "\n"
           "Fleet options (check on several agents, or with any of these):\n"
           "  --inventory FILE         agents from a file, one per line: AGENT [NET-SNMP OPTIONS]\n"
           "  --ansible FILE           agents from an Ansible inventory (file or folder),\n"
           "                           as ansible-inventory lists it\n"
           "  --group NAME             only the hosts of this Ansible group (may repeat)\n"
           "  --address-var VAR        the host variable holding the agent's address\n"
           "                           (default: imagecheck_agent, then ansible_host)\n"
           "  -j N                     agents checked at once, 1 to 512 (default 32)\n"
           "  --deadline SECONDS       the whole run's limit: at 3/4 of it no agent is\n"
           "                           started and running checks are removed; at SECONDS\n"
           "                           the report is printed (--nagios: UNKNOWN)\n"
           "  --json | --ndjson | --csv | --nagios\n"
           "                           one document, one object per agent, CSV, or a\n"
           "                           monitoring-plugins status line (exit 0 OK, 1 WARNING\n"
           "                           loose findings only, 2 CRITICAL strict findings or a\n"
           "                           failed check, 3 UNKNOWN an agent not checked)\n"
           "  Without one of these: a table of every agent, worst first.\n"
           "\n"
           "Exit status (a fleet run: the worst of its agents):\n"
           "  0   compatible image, or the command succeeded\n"
           "  1   incompatible image: the findings say what it lacks\n"
           "  2   the check failed (status failed), or it had no final status in time\n"
           "      (check, and show of a check still in progress); the message says which\n"
           "  3   no answer from the agent, or the agent refused a request\n"
           "      (authentication failure, SNMP error, no such check), or a check could\n"
           "      not be removed\n"
           "  64  usage error, or an image URI the agent would refuse\n"
           "  130 interrupted (every check created was removed unless --keep)\n"
           "\n"
           "NET-SNMP OPTIONS are those of snmpget (snmpcmd(1)), before the agents:\n"
           "  -v 1|2c|3, -c COMMUNITY, -u USER -l LEVEL -a/-A -x/-X (SNMPv3), -t SECONDS,\n"
           "  -r RETRIES, ...; defaults come from snmp.conf. -d and -D are refused: their\n"
           "  output would show credentials. 'snmpget --help' lists them all.\n";
}

}  // namespace imagecheck
