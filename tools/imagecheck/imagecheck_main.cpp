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
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent_session.h"
#include "check_flow.h"
#include "command_line.h"
#include "exit_status.h"
#include "imgchk_version.h"
#include "interruption.h"
#include "json_format.h"
#include "fleet_command.h"
#include "listed_check_commands.h"
#include "session_options.h"
#include "log_line.h"

using namespace imagecheck;

namespace {


void print_help(FILE *out) { std::fputs(command_help(), out); }

bool word_given(int argc, char **argv, const char *word) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], word) == 0) return true;
    return false;
}

int usage_error(const std::string &message) {
    if (!message.empty()) print_message(message);
    std::fputs("Usage: imagecheck [NET-SNMP OPTIONS] [AGENT ...] COMMAND ...; imagecheck --help says more.\n", stderr);
    return kExitUsage;
}

// Debug output of net-snmp would show credentials: keep it off even when
// snmp.conf turns it on.
void silence_library_debugging() {
    snmp_set_do_debugging(0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DUMP_PACKET, 0);
}

// The command keeps no state between runs. Left on, net-snmp appends this
// program's engine boots and ID to snmpapp.conf in the persistent directory
// (the machine's, which every net-snmp command reads) at snmp_shutdown; two
// runs ending at once leave the ID twice, and each net-snmp command after
// them warns about it. snmp.conf is read as before.
void keep_no_state() {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);  // also gates each stored line
}

int run(AgentSession &session, const CommandRequest &request) {
    switch (request.kind) {
    case CommandKind::check: return run_check(session, request);
    case CommandKind::list: return run_list(session, request);
    case CommandKind::show: return run_show(session, request);
    case CommandKind::remove: return run_delete(session, request);
    case CommandKind::cleanup: return run_cleanup(session, request);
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
    if (scan.config_help) {  // net-snmp prints its snmp.conf settings and ends
        netsnmp_session parsed;
        return parse_connection_options(argc, argv, &parsed) == NETSNMP_PARSE_ARGS_SUCCESS_EXIT ? kExitCompatible
                                                                                                 : usage_error("");
    }
    if (!scan.command_option.empty()) return usage_error(misplaced_option_error(args, scan));

    setenv("MIBS", "", 0);  // numeric OIDs only; no MIB files needed (an operator's MIBS still wins)
    // the agents and the command's words come after net-snmp's options
    const CommandParse command = parse_command(std::vector<std::string>(
        args.begin() + static_cast<long>(std::min(scan.first_operand, args.size())), args.end()));
    if (!command.ok) {
        if (word_given(argc, argv, "--nagios")) {  // a check command's convention: UNKNOWN
            std::printf("IMAGECHECK UNKNOWN - %s\n", escaped_line(command.error).c_str());
            return 3;
        }
        if (word_given(argc, argv, "--json") || word_given(argc, argv, "--ndjson"))
            std::fputs((failure_json(command.error) + "\n").c_str(), stdout);  // still one object
        return usage_error(command.error);
    }

    install_interrupt_handlers();
    keep_no_state();
    SOCK_STARTUP;
    Engine engine;
    if (command.request.fleet()) {  // each agent's options are parsed when its turn comes
        const SessionOptions options(std::vector<std::string>(args.begin() + 1,
                                                              args.begin() + static_cast<long>(scan.first_operand)));
        const int status = run_fleet_check(engine, command.request, options);
        snmp_shutdown(NETSNMP_APPLICATION_CONFIG_TYPE);
        SOCK_CLEANUP;
        return status;
    }

    netsnmp_session parsed;
    const int first_word = parse_connection_options(argc, argv, &parsed);
    if (first_word == NETSNMP_PARSE_ARGS_SUCCESS_EXIT) return kExitCompatible;  // -V, -H
    if (first_word < 0) return usage_error("");
    silence_library_debugging();
    AgentSession session;
    const AgentError opened =
        agent_open(engine, &parsed, parsed.peername != nullptr ? parsed.peername : "the agent", &session);
    forget_community(&parsed);
    int status;
    if (!opened.ok()) {
        if (command.request.json) std::fputs((failure_json(opened.message) + "\n").c_str(), stdout);
        print_message(opened.message);
        status = kExitAgent;
    } else {
        status = run(session, command.request);
        agent_close(&session);
        if (interrupted()) status = kExitInterrupted;  // what was created is removed by now
    }
    snmp_shutdown(NETSNMP_APPLICATION_CONFIG_TYPE);
    SOCK_CLEANUP;
    return status;
}
