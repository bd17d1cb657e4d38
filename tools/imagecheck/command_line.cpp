// The command's own words; see command_line.h.
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "image_uri.h"
#include "mib_objects.h"

namespace imagecheck {

namespace {

// Turns the words typed after net-snmp's options into a request or an error text, and separately
// scans the words before the agent. parse_command splits its operands at the first command word:
// those before it are agents, those after it go through getopt_long with the table of that one
// command. Rules that involve several options are tested once all of them are read. The value
// parsers write their result only on success. getopt keeps its state in globals, so two threads
// must not parse at once.
CommandParse failure(std::string error) {
    CommandParse p;
    p.error = std::move(error);
    return p;
}

// Allowing only digits and dots shuts out the signs, exponents, hex, inf and nan that strtod would
// accept.
bool parse_seconds(const std::string &text, double *seconds) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '.') return false;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod must have consumed the whole text: "1.2.3" stops at the second dot and "." converts
    // nothing, so both are refused, while "5." and ".5" pass.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
    if (value <= 0 || value > kMaxTimeoutSeconds) return false;
    *seconds = value;
    return true;
}

// Whether `word` is one of the commands' own options (as typed: --name,
// --name=value, -j, -jN).
bool is_command_option(const std::string &word) {
    static const char *const kNames[] = {"keep", "json", "ndjson", "csv", "nagios", "all", "older-than", "timeout",
                                         "inventory", "ansible", "group", "address-var", "jobs"};
    // A bare -j and -j8 match, -j8x does not; rfind at position 0 serves as a prefix test.
    if (word.rfind("-j", 0) == 0 && word.find_first_not_of("0123456789", 2) == std::string::npos) return true;
    if (word.rfind("--", 0) != 0) return false;
    // Cuts the name out between the dashes and a '=': in "--timeout=5" the '=' is at 9, so 7
    // characters from 2 give "timeout". Only full names match, not the abbreviations getopt_long
    // would take.
    const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The first operand equal to one of these ends the agent list in parse_command, so an agent cannot
// bear such a name.
bool is_command_word(const std::string &w) {
    return w == "check" || w == "list" || w == "show" || w == "delete" || w == "cleanup";
}

// At most four digits are read, so the sum cannot overflow before the range test; leading zeros
// pass, "0032" being 32.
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

// Accepts 1 to 128 bytes of printable ASCII without spaces, 0x21 to 0x7e.
bool is_name(const std::string &text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The ids start above any character value, so they cannot collide with what getopt_long returns
// for -j, an operand (1), ':' or '?'.
enum OptionId { kKeep = 256, kJson, kNdjson, kCsv, kNagios, kAll, kOlderThan, kTimeout, kInventory, kAnsible,
                kGroup, kAddressVar, kJobs, kDeadline };

// The long options each command takes (getopt_long's table, without its end).
std::vector<option> command_options(CommandKind kind) {
    // Every command takes --json; list, show and delete take nothing else. An option missing from
    // a command's table comes back from getopt_long as '?', which is how it is refused there.
    std::vector<option> table = {{"json", no_argument, nullptr, kJson}};
    switch (kind) {
    case CommandKind::check:
        table.insert(table.end(), {{"keep", no_argument, nullptr, kKeep},
                                   {"timeout", required_argument, nullptr, kTimeout},
                                   {"deadline", required_argument, nullptr, kDeadline},
                                   {"ndjson", no_argument, nullptr, kNdjson},
                                   {"csv", no_argument, nullptr, kCsv},
                                   {"nagios", no_argument, nullptr, kNagios},
                                   {"inventory", required_argument, nullptr, kInventory},
                                   {"ansible", required_argument, nullptr, kAnsible},
                                   {"group", required_argument, nullptr, kGroup},
                                   {"address-var", required_argument, nullptr, kAddressVar},
                                   {"jobs", required_argument, nullptr, kJobs}});
        break;
    case CommandKind::cleanup:
        table.insert(table.end(),
                     {{"all", no_argument, nullptr, kAll}, {"older-than", required_argument, nullptr, kOlderThan}});
        break;
    case CommandKind::list:
    case CommandKind::show:
    case CommandKind::remove: break;
    }
    return table;
}

}  // namespace

// Ten digits at most fit easily in 64 bits, so the range is tested after the loop: 4294967295
// passes, 4294967296 and 0 do not.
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

// Reads number and unit pairs and adds them up in milliseconds: "1d12h" gives 86400000 + 12 *
// 3600000 = 129600000. An empty text, or a total above kMaxDurationDays, is refused.
bool parse_duration(const std::string &text, int64_t *ms) {
    // d, h, m, s: each at most once, larger units first
    static const struct {
        char unit;
        int64_t ms;
    } kUnits[] = {{'d', 86400000}, {'h', 3600000}, {'m', 60000}, {'s', 1000}};
    if (text.empty() || text.size() > 40) return false;
    int64_t total = 0;
    size_t at = 0, next_unit = 0;
    while (at < text.size()) {
        int64_t n = 0;
        size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            // Nine digits per number keep the product with the largest unit, below 8.7e16, well
            // inside int64_t.
            if (digits == 9) return false;
            n = n * 10 + (text[at] - '0');
        }
        // Refuses a unit without a number ("h") and a number without a unit ("12", or the end of
        // "1d12").
        if (digits == 0 || at == text.size()) return false;
        const char unit = text[at++];
        while (next_unit < std::size(kUnits) && kUnits[next_unit].unit != unit) ++next_unit;
        // The search only moves forward through the table, so a repeated unit ("1d1d") or a larger
        // one after a smaller ("12h1d") runs off its end.
        if (next_unit == std::size(kUnits)) return false;
        // Stepping past the unit just used is what allows each one only once.
        total += n * kUnits[next_unit++].ms;
        // Tested after each term, so the running total stays small before the next one is added.
        if (total > kMaxDurationDays * 86400000) return false;
    }
    *ms = total;
    return true;
}

CommandParse parse_command(const std::vector<std::string> &operands) {
    CommandRequest r;
    size_t at = 0;
    while (at < operands.size() && !is_command_word(operands[at])) r.agents.push_back(operands[at++]);
    // an option among the agents was written after the first one, where it is taken for an agent
    for (size_t i = 1; i < r.agents.size(); ++i) {
        const std::string &w = r.agents[i];
        // A lone "-" is left as an agent name; only a dash followed by something counts as a
        // misplaced option.
        if (w.size() < 2 || w[0] != '-') continue;
        const std::string taken = "'" + w + "' comes after the agent '" + r.agents[0] + "' and was taken for an agent: ";
        if (is_command_option(w))
            return failure(taken + "the command's options go after the command word");
        return failure(taken + "net-snmp's options go before the agent");
    }
    if (at == operands.size()) {
        // With exactly two operands the second stands where the command belongs, so it can be
        // named as the unknown one; with any other number there is no telling which word was
        // meant.
        if (operands.size() == 2) return failure("unknown command '" + operands[1] + "' (check, list, show, delete or cleanup)");
        return failure("no command given (check, list, show, delete or cleanup)");
    }
    const std::vector<std::string> words(operands.begin() + static_cast<long>(at), operands.end());
    const std::string &verb = words[0];
    // These words must stay in step with is_command_word, which decided where the agents end; a
    // word added only there would end in the last branch.
    if (verb == "check") r.kind = CommandKind::check;
    else if (verb == "list") r.kind = CommandKind::list;
    else if (verb == "show") r.kind = CommandKind::show;
    else if (verb == "delete") r.kind = CommandKind::remove;
    else if (verb == "cleanup") r.kind = CommandKind::cleanup;
    else return failure("unknown command '" + verb + "' (check, list, show, delete or cleanup)");

    // getopt_long over the command's words, in order ('-': operands come back as 1), with the
    // options this command takes
    std::vector<option> table = command_options(r.kind);
    // getopt_long finds the end of the table by this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});
    // getopt_long skips argv[0] as the program name, so the verb takes that place.
    std::vector<std::string> argv_words = {verb};
    argv_words.insert(argv_words.end(), words.begin() + 1, words.end());
    std::vector<char *> argv;
    // The pointers reach into argv_words, which must not change or grow until the parsing is done.
    for (std::string &w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv_words.size());
    // The ':' after the '-' makes a missing value come back as ':' rather than '?', so the two get
    // different messages. Only check knows the short -j.
    const char *letters = r.kind == CommandKind::check ? "-:j:" : "-:";
    std::vector<std::string> operands_of_verb;
    // glibc: start afresh; the messages are ours (net-snmp's parse later prints getopt's own)
    struct QuietGetopt {
        // The destructor puts opterr back on every way out, the early failure returns included.
        int saved = opterr;
        QuietGetopt() { opterr = 0; }
        ~QuietGetopt() { opterr = saved; }
    } quiet;
    // In glibc 0 also resets the hidden position within a word and makes it read the leading '-'
    // of the letters again, which 1 would not do after an earlier parse.
    optind = 0;
    for (;;) {
        // Taken before the call, which moves optind past the word and its value; the messages need
        // the word as typed. On the first call optind is 0, and max skips the verb.
        const int word_at = std::max(optind, 1);
        const int id = getopt_long(argc, argv.data(), letters, table.data(), nullptr);
        if (id == -1) break;
        const std::string word = word_at < argc ? argv_words[static_cast<size_t>(word_at)] : "";
        // optarg is null for an option without a value.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (id) {
        case 1: operands_of_verb.push_back(value); break;
        case ':':
            // getopt_long accepts unique abbreviations, so `word` may be shortened: "--older"
            // still gets the message with the full name and an example, while "--time" falls
            // through to the general one.
            if (word.rfind("--timeout", 0) == 0) return failure("--timeout needs a number of seconds");
            if (word.rfind("--deadline", 0) == 0) return failure("--deadline needs a number of seconds");
            if (word.rfind("--older", 0) == 0) return failure("--older-than needs a duration, e.g. 12h or 7d");
            return failure(word + " needs a value");
        // getopt_long answers '?' alike for an unknown option, an ambiguous abbreviation (--a of
        // check fits --ansible and --address-var) and a value given to an option that takes none.
        case '?': return failure("'" + verb + "' takes no option '" + word + "'");
        case kKeep: r.keep = true; break;
        case kAll: r.all = true; break;
        case kOlderThan: {
            int64_t ms = 0;
            if (!parse_duration(value, &ms))
                return failure("--older-than wants a duration such as 90s, 30m, 12h, 7d or 1d12h (at most " +
                               std::to_string(kMaxDurationDays) + "d), not '" + value + "'");
            r.older_than_ms = ms;
            break;
        }
        case kJson:
            // For the other commands --json is a plain switch; for check it is one of four
            // exclusive formats and goes on to the shared case below.
            if (r.kind != CommandKind::check) {
                r.json = true;
                break;
            }
            [[fallthrough]];
        case kNdjson:
        case kCsv:
        case kNagios: {
            const OutputFormat f = id == kJson ? OutputFormat::json
                                   : id == kNdjson ? OutputFormat::ndjson
                                   : id == kCsv ? OutputFormat::csv : OutputFormat::nagios;
            // The text format stands for none chosen yet, so repeating the same option passes and
            // only a different second one is refused.
            if (r.format != OutputFormat::text && r.format != f)
                return failure("choose one of --json, --ndjson, --csv and --nagios");
            r.format = f;
            // Keeps the json flag in step with the format, so check sets it for --json and not for
            // --ndjson.
            r.json = f == OutputFormat::json;
            break;
        }
        case kInventory: r.inventories.push_back(value); break;
        case kAnsible: r.ansible.push_back(value); break;
        case kGroup:
            if (!is_name(value)) return failure("--group wants a group name, not '" + value + "'");
            r.groups.push_back(value);
            break;
        case kAddressVar:
            if (!is_name(value)) return failure("--address-var wants a variable name, not '" + value + "'");
            r.address_var = value;
            break;
        case 'j':
        case kJobs:
            // Both spellings share one parser and one range; `id` only picks the spelling shown in
            // the message.
            if (!parse_jobs(value, &r.jobs))
                return failure(std::string(id == 'j' ? "-j" : "--jobs") + " wants a number of agents from 1 to 512, not '" +
                               value + "'");
            break;
        case kTimeout:
            if (!parse_seconds(value, &r.timeout_seconds))
                return failure("--timeout wants seconds, more than 0 and at most 86400, not '" + value + "'");
            break;
        case kDeadline:
            if (!parse_seconds(value, &r.deadline_seconds))
                return failure("--deadline wants seconds, more than 0 and at most 86400, not '" + value + "'");
            break;
        default: return failure("'" + verb + "' takes no option '" + word + "'");
        }
    }
    for (int i = optind; i < argc; ++i) operands_of_verb.push_back(argv_words[static_cast<size_t>(i)]);  // after --

    // Only check may have several agents or none here, as its agents can also come from
    // --inventory or --ansible.
    if (r.kind != CommandKind::check && r.agents.size() != 1)
        return failure(verb + (r.agents.empty() ? " wants the agent before it" : " works on one agent at a time"));
    // Tested after the loop because --group may be typed before its --ansible.
    if (!r.groups.empty() && r.ansible.empty()) return failure("--group selects hosts of an --ansible inventory");
    if (r.all && r.older_than_ms)
        return failure(
            "--all and --older-than do not go together: --older-than chooses finished checks by their "
            "end time, and a check in progress has none");
    switch (r.kind) {
    case CommandKind::check:
        if (operands_of_verb.size() != 1) return failure("check wants one image URI, e.g. flash:images/new.img");
        r.uri = operands_of_verb[0];
        // An empty refusal means the URI is acceptable; otherwise its text becomes the usage
        // error.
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

// Walks the words the way net-snmp's own option parser would, to find where the agent stands and
// which options need attention before that parser runs. It starts at 1, past the program name;
// first_operand stays at args.size() when no agent is found.
OptionScan scan_connection_options(const std::vector<std::string> &args) {
    // net-snmp's client option letters; a ':' follows those taking a value
    static const std::string kLetters = "Y:VhHm:M:O:I:P:D:dv:r:t:c:Z:e:E:n:u:l:x:X:a:A:p:T:-:3:L:s:";
    OptionScan scan;
    scan.first_operand = args.size();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // After "--" the next word is the agent even if it begins with a dash.
        if (a == "--") {
            scan.first_operand = i + 1;
            break;
        }
        if (a.size() < 2 || a[0] != '-') {  // AGENT
            scan.first_operand = i;
            break;
        }
        // Only the first such option is kept, for one message. The word still goes through the
        // letter loop below, so that the agent is found where net-snmp would find it.
        if (scan.command_option.empty() && is_command_option(a)) {
            // net-snmp reads --NAME as a snmp.conf setting; -j is none of its letters
            const bool takes_value = a.find('=') == std::string::npos &&
                                     (a == "-j" || a == "--timeout" || a == "--inventory" || a == "--ansible" ||
                                      a == "--group" || a == "--address-var" || a == "--jobs");
            if (a.rfind("--timeout=", 0) != 0) {  // --timeout=S is snmp.conf's own timeout
                scan.command_option = a;
                // In "--timeout 5 host" this keeps "5". The letter loop then reads '-' with the
                // value "timeout", so "5" also becomes the first operand, and
                // misplaced_option_error can say that it was taken for the agent.
                scan.command_option_value = takes_value && i + 1 < args.size() ? args[i + 1] : "";
            }
        }
        for (size_t j = 1; j < a.size(); ++j) {
            const char letter = a[j];
            // A typed ':' would be found in kLetters as a marker, so it is ruled out as a letter
            // first.
            const size_t at = letter == ':' ? std::string::npos : kLetters.find(letter);
            const bool takes_value = at != std::string::npos && at + 1 < kLetters.size() && kLetters[at + 1] == ':';
            if (letter == 'h') scan.help = true;
            if (letter == 'V') scan.version = true;
            if (letter == 'H') scan.config_help = true;
            // Keeps the first of -d and -D, whichever comes first.
            if ((letter == 'd' || letter == 'D') && scan.debug_option == 0) scan.debug_option = letter;
            if (!takes_value) continue;
            // The value is the rest of the word, or else the next word: "-dv2c" is d, then v with
            // "2c", while "-v 2c" moves i on so that "2c" is not taken for the agent. At the end
            // of the list it is empty.
            const std::string value = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
            // kLetters gives '-' a value, so "--help" arrives here as the letter '-' with the
            // value "help".
            if (letter == '-' && value == "help") scan.help = true;
            if (letter == '-' && value == "version") scan.version = true;
            // The value used up the rest of the word, so no letters remain in it.
            break;
        }
    }
    return scan;
}

// Expects a scan whose command_option is set.
std::string misplaced_option_error(const std::vector<std::string> &args, const OptionScan &scan) {
    std::string out = "'" + scan.command_option + "' is an option of the command, not of net-snmp: ";
    // Without an agent there is no position to explain, and only the general advice is given.
    if (scan.first_operand < args.size()) {
        out += "before the agent it goes to net-snmp, which does not know it";
        const std::string &agent = args[scan.first_operand];
        // Matches only when the option's value stood in the next word; for the --name=value form
        // the stored value is empty.
        out += agent == scan.command_option_value ? ", and its value '" + agent + "' is taken for the agent" : "";
        out += "; ";
    }
    return out + "write it after the command word";
}

// The text repeats limits and defaults held elsewhere, such as 1 to 512 for -j, which parse_jobs
// enforces; a change to one needs the other.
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
           "  list [--json]            the checks the agent holds: times and counts\n"
           "  show INDEX [--json]      status, times and findings of one check\n"
           "  delete INDEX [--json]    remove one check\n"
           "  cleanup [--all | --older-than DURATION] [--json]\n"
           "                           remove every finished check the agent holds\n"
           "                           (--all: checks in progress too, other managers'\n"
           "                           included; --older-than 12h, 7d, 1d12h, ...: only\n"
           "                           those that ended before then, by this machine's\n"
           "                           clock)\n"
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
