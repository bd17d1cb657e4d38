// list, show and delete; see listed_check_commands.h.
#include "listed_check_commands.h"

#include <cstdio>
#include <string>

#include "agent_checks.h"
#include "check_flow.h"
#include "exit_status.h"
#include "json_format.h"
#include "mib_objects.h"
#include "output_width.h"
#include "text_format.h"

namespace imagecheck {

namespace {

int agent_failure(const std::string &what, const AgentError &e) {
    std::fprintf(stderr, "imagecheck: could not %s: %s\n", what.c_str(), e.message.c_str());
    return kExitAgent;
}

int no_such_check(const AgentSession &s, uint32_t index) {
    std::fprintf(stderr, "imagecheck: %s holds no check %u\n", s.peer.c_str(), index);
    return kExitAgent;
}

}  // namespace

int run_list(AgentSession &s, const CommandRequest &r) {
    std::vector<ListedCheck> checks;
    const AgentError e = list_checks(s, &checks);
    if (!e.ok()) return agent_failure("list the checks", e);
    const std::string out = r.json ? list_json(checks) + "\n" : list_text(checks);
    std::fputs(out.c_str(), stdout);
    return kExitCompatible;
}

int run_show(AgentSession &s, const CommandRequest &r) {
    CheckReport report;
    bool exists = false;
    const AgentError e = read_report(s, r.index, &report, &exists);
    if (!e.ok()) return agent_failure("read check " + std::to_string(r.index), e);
    if (!exists) return no_such_check(s, r.index);
    const std::string out = r.json ? report_json(report) + "\n" : report_text(report, output_width());
    std::fputs(out.c_str(), stdout);
    if (report.status == kStatusInProgress)
        std::fprintf(stderr, "imagecheck: check %u has no final status yet\n", r.index);
    return exit_status_for(report.status);
}

int run_delete(AgentSession &s, const CommandRequest &r) {
    long status = 0;
    bool exists = false;
    AgentError e = read_status(s, r.index, &status, &exists);
    if (!e.ok()) return agent_failure("read check " + std::to_string(r.index), e);
    if (!exists) return no_such_check(s, r.index);
    e = destroy_check(s, r.index);
    if (!e.ok()) return agent_failure("delete check " + std::to_string(r.index), e);
    std::printf("Deleted check %u.\n", r.index);
    return kExitCompatible;
}

}  // namespace imagecheck
