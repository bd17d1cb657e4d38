// The command's own words; see command_line.h.
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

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
    bool keep, json, timeout;
};

Allowed allowed_options(CommandKind kind) {
    switch (kind) {
    case CommandKind::check: return {true, true, true};
    case CommandKind::list:
    case CommandKind::show: return {false, true, false};
    case CommandKind::remove: return {false, false, false};
    }
    return {false, false, false};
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

CommandParse parse_command(const std::vector<std::string> &words) {
    if (words.empty()) return failure("no command given (check, list, show or delete)");
    CommandRequest r;
    const std::string &verb = words[0];
    if (verb == "check") r.kind = CommandKind::check;
    else if (verb == "list") r.kind = CommandKind::list;
    else if (verb == "show") r.kind = CommandKind::show;
    else if (verb == "delete") r.kind = CommandKind::remove;
    else return failure("unknown command '" + verb + "' (check, list, show or delete)");

    const Allowed allowed = allowed_options(r.kind);
    std::vector<std::string> operands;
    bool options_done = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (options_done || w.size() < 2 || w[0] != '-') {
            operands.push_back(w);
            continue;
        }
        if (w == "--") {
            options_done = true;
        } else if (w == "--keep" && allowed.keep) {
            r.keep = true;
        } else if (w == "--json" && allowed.json) {
            r.json = true;
        } else if ((w == "--timeout" || w.rfind("--timeout=", 0) == 0) && allowed.timeout) {
            std::string value;
            if (w == "--timeout") {
                if (i + 1 >= words.size()) return failure("--timeout needs a number of seconds");
                value = words[++i];
            } else {
                value = w.substr(10);
            }
            if (!parse_seconds(value, &r.timeout_seconds))
                return failure("--timeout wants seconds, more than 0 and at most 86400, not '" + value + "'");
        } else {
            return failure("'" + verb + "' takes no option '" + w + "'");
        }
    }

    switch (r.kind) {
    case CommandKind::check:
        if (operands.size() != 1) return failure("check wants one image URI, e.g. flash:images/new.img");
        r.uri = operands[0];
        if (r.uri.empty()) return failure("the image URI is empty");
        if (r.uri.size() > kImageNameMax) return failure("the image URI is longer than 255 characters");
        break;
    case CommandKind::list:
        if (!operands.empty()) return failure("list takes no operands");
        break;
    case CommandKind::show:
    case CommandKind::remove:
        if (operands.size() != 1) return failure(verb + " wants one operation index");
        if (!parse_index(operands[0], &r.index))
            return failure("'" + operands[0] + "' is not an operation index (1 to 4294967295)");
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
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') break;  // AGENT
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
    return "Runs image checks through an SNMP agent that serves the image-check MIB.\n"
           "\n"
           "Commands:\n"
           "  check URI [--keep] [--json] [--timeout SECONDS]\n"
           "        check an image, e.g. flash:images/new.img: create a check on the lowest\n"
           "        free operation index, follow it until it ends (at most SECONDS, default\n"
           "        60), print its findings, and destroy it (unless --keep)\n"
           "  list [--json]            the checks the agent holds\n"
           "  show INDEX [--json]      status and findings of one check\n"
           "  delete INDEX             destroy one check\n"
           "\n"
           "Exit status:\n"
           "  0   compatible image, or the command succeeded\n"
           "  1   incompatible image: the findings say what it lacks\n"
           "  2   the check failed (status failed), or it had no final status in time\n"
           "      (check, and show of a check still in progress); the message says which\n"
           "  3   no answer from the agent, or the agent refused a request\n"
           "      (authentication failure, SNMP error, no such check)\n"
           "  64  usage error\n"
           "  130 interrupted (the check was destroyed unless --keep)\n"
           "\n"
           "The connection options are net-snmp's (see snmpcmd(1)); they go before AGENT,\n"
           "and defaults come from snmp.conf as for snmpget:\n";
}

}  // namespace imagecheck
