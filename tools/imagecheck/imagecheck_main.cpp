// imagecheck: the manager command that runs image checks through an agent.
//
//     imagecheck [NET-SNMP OPTIONS] AGENT COMMAND ...
//
// net-snmp parses the connection options (snmp_parse_args, as for snmpget),
// so SNMPv1, v2c and v3 and the defaults of the user's snmp.conf all work.
// Option parsing stops at AGENT: the words after it are the command's own.
// main parses, opens the session and hands over to the command flows.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent_session.h"
#include "check_flow.h"
#include "command_line.h"
#include "exit_status.h"
#include "imgchk_version.h"
#include "interruption.h"
#include "listed_check_commands.h"

using namespace imagecheck;

namespace {


void print_help(FILE *out) {
    std::fputs("Usage: imagecheck [NET-SNMP OPTIONS] AGENT COMMAND ...\n\n", out);
    std::fputs(command_help(), out);
    snmp_parse_args_descriptions(out);
}

int usage_error(const std::string &message) {
    if (!message.empty()) std::fprintf(stderr, "imagecheck: %s\n", message.c_str());
    std::fputs("Usage: imagecheck [NET-SNMP OPTIONS] AGENT COMMAND ...; imagecheck --help says more.\n", stderr);
    return kExitUsage;
}

void parse_option_letter(int, char *const *, int) {}  // the command adds no option letters

// snmp_parse_args with getopt stopping at the first operand (AGENT), so the
// command's words such as --keep are never taken as net-snmp options.
int parse_connection_options(int argc, char **argv, netsnmp_session *session) {
    const char *before = std::getenv("POSIXLY_CORRECT");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("POSIXLY_CORRECT", "1", 1);
    const int result = snmp_parse_args(argc, argv, session, "", parse_option_letter);
    if (saved) setenv("POSIXLY_CORRECT", saved->c_str(), 1);
    else unsetenv("POSIXLY_CORRECT");
    return result;
}

// Debug output of net-snmp would show credentials: keep it off even when
// snmp.conf turns it on.
void silence_library_debugging() {
    snmp_set_do_debugging(0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
}

// snmp_parse_args leaves a copy of -c's community in the session it filled,
// and the opened session holds its own: wipe this one and free it.
void forget_community(netsnmp_session *parsed) {
    if (parsed->community == nullptr) return;
    explicit_bzero(parsed->community, parsed->community_len);
    std::free(parsed->community);
    parsed->community = nullptr;
    parsed->community_len = 0;
}

int run(AgentSession &session, const CommandRequest &request) {
    switch (request.kind) {
    case CommandKind::check: return run_check(session, request);
    case CommandKind::list: return run_list(session, request);
    case CommandKind::show: return run_show(session, request);
    case CommandKind::remove: return run_delete(session, request);
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const OptionScan scan = scan_connection_options(args);
    if (scan.help) {
        print_help(stdout);
        return kExitCompatible;
    }
    if (scan.version) {
        std::printf("imagecheck %s (net-snmp %s)\n", IMGCHK_VERSION, netsnmp_get_version());
        return kExitCompatible;
    }
    if (scan.debug_option != 0)
        return usage_error(std::string("-") + scan.debug_option +
                           " is not offered: its output would show the credentials");

    setenv("MIBS", "", 0);  // numeric OIDs only; no MIB files needed (an operator's MIBS still wins)
    netsnmp_session parsed;
    const int first_word = parse_connection_options(argc, argv, &parsed);
    if (first_word == NETSNMP_PARSE_ARGS_SUCCESS_EXIT) return kExitCompatible;  // -V, -H
    if (first_word < 0) return usage_error("");
    silence_library_debugging();

    const CommandParse command = parse_command(std::vector<std::string>(argv + first_word, argv + argc));
    if (!command.ok) {
        forget_community(&parsed);
        return usage_error(command.error);
    }

    install_interrupt_handlers();
    SOCK_STARTUP;
    AgentSession session;
    const AgentError opened = agent_open(&parsed, &session);
    forget_community(&parsed);
    int status;
    if (!opened.ok()) {
        std::fprintf(stderr, "imagecheck: %s\n", opened.message.c_str());
        status = kExitAgent;
    } else {
        status = run(session, command.request);
        agent_close(&session);
    }
    snmp_shutdown(NETSNMP_APPLICATION_CONFIG_TYPE);
    SOCK_CLEANUP;
    return status;
}
