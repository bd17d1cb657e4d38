// Per-agent net-snmp options; see session_options.h.
#include "session_options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "command_line.h"

namespace imagecheck {

namespace {

void parse_option_letter(int, char *const *, int) {}  // the command adds no option letters

}  // namespace

int parse_connection_options(int argc, char **argv, netsnmp_session *session) {
    const char *before = std::getenv("POSIXLY_CORRECT");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("POSIXLY_CORRECT", "1", 1);
    // glibc starts getopt afresh (and reads POSIXLY_CORRECT) only when optind is 0, and snmp_parse_args
    // sets it to 1: start it here, in order ('+'), on no words, so that net-snmp's parse stops at AGENT
    // also after the command's words were parsed with getopt_long
    optind = 0;
    char name[] = "imagecheck";
    char *no_words[] = {name, nullptr};
    getopt(1, no_words, "+");
    const int result = snmp_parse_args(argc, argv, session, "", parse_option_letter);
    if (saved) setenv("POSIXLY_CORRECT", saved->c_str(), 1);
    else unsetenv("POSIXLY_CORRECT");
    return result;
}

void forget_community(netsnmp_session *parsed) {
    if (parsed->community == nullptr) return;
    explicit_bzero(parsed->community, parsed->community_len);
    std::free(parsed->community);
    parsed->community = nullptr;
    parsed->community_len = 0;
}

AgentError SessionOptions::open(Engine &engine, const AgentTarget &target, AgentSession *session) const {
    std::vector<std::string> own = {"imagecheck"};
    own.insert(own.end(), target.options.begin(), target.options.end());
    const OptionScan scan = scan_connection_options(own);
    if (scan.help || scan.debug_option != 0)
        return {AgentErrorKind::failed, 0, "the options of " + target.name + " hold -h, -d or -D, which are not offered"};
    for (const std::string &o : target.options)
        if (o == "-V" || o == "-H" || o.rfind("--", 0) == 0)
            return {AgentErrorKind::failed, 0, "the options of " + target.name + " hold " + o + ", which is not offered"};
    if (target.address.empty() || target.address[0] == '-')
        return {AgentErrorKind::failed, 0, "no agent address for " + target.name};

    std::vector<std::string> words = {"imagecheck"};
    words.insert(words.end(), global_.begin(), global_.end());
    words.insert(words.end(), target.options.begin(), target.options.end());
    words.push_back(target.address);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    netsnmp_session parsed;
    const int at = parse_connection_options(static_cast<int>(words.size()), argv.data(), &parsed);
    if (at < 0 || at != static_cast<int>(words.size())) {
        forget_community(&parsed);
        return {AgentErrorKind::failed, 0, "net-snmp refused the options of " + target.name};
    }
    // debug output would show credentials, even when snmp.conf turns it on
    snmp_set_do_debugging(0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
    AgentError e = agent_open(engine, &parsed, target.name, session);
    forget_community(&parsed);
    for (std::string &w : words) explicit_bzero(w.data(), w.size());
    return e;
}

}  // namespace imagecheck
