// The check command on one agent; see check_flow.h.
#include "check_flow.h"

#include <cstdio>
#include <string>

#include "exit_status.h"
#include "fleet_report.h"
#include "log_line.h"
#include "output_width.h"
#include "progress.h"
#include "text_format.h"

namespace imagecheck {

namespace {

// The spinner or plain lines of progress.h, driven by the job.
class SingleCheckProgress : public CheckObserver {
public:
    explicit SingleCheckProgress(std::string uri) : uri_(std::move(uri)) {}
    void started(uint32_t index) override {
        progress_ = progress_start(stderr, stream_is_terminal(stderr), index, uri_);
    }
    void running(double elapsed) override { progress_tick(progress_, elapsed); }
    void ended(const std::string &outcome, double elapsed) override { progress_end(progress_, outcome, elapsed); }

private:
    std::string uri_;
    Progress progress_;
};

}  // namespace

int run_check(AgentSession &s, const CommandRequest &r) {
    CheckOptions options;
    options.uri = r.uri;
    options.keep = r.keep;
    options.timeout_seconds = r.timeout_seconds;
    SingleCheckProgress progress(r.uri);
    const AgentOutcome out = s.engine->run(check_on_agent(s, options, &progress));
    if (r.json) {  // the fleet document of one agent, and the check's report beside it
        const std::string text = single_check_json(out, r.uri) + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    } else if (out.has_report) {
        const std::string text = report_text(out.report, output_width());
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
    for (const std::string &note : out.notes) print_message(note);
    if (!out.error.empty()) print_message(out.error);
    return out.exit_status;
}

}  // namespace imagecheck
