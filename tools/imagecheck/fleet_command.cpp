// The check command on a fleet; see fleet_command.h.
#include "fleet_command.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "exit_status.h"
#include "fleet_report.h"
#include "fleet_run.h"
#include "json_format.h"
#include "interruption.h"
#include "inventory.h"
#include "log_line.h"
#include "output_width.h"
#include "progress.h"

namespace imagecheck {

namespace {

// Runs one check over many agents and gives the report, the progress and the exit code.
// run_fleet_check builds the agent list and passes it to run_fleet with a FleetProgress, which
// counts the outcomes as they come in and writes ndjson objects at once; the other formats are
// built from the full list afterwards. Problems found before the run end in refuse, which answers
// in the format asked for. The progress line goes to stderr and must be erased before the report
// is written to stdout.
constexpr double kPlainProgressSeconds = 10.0;
// The share of --deadline after which no agent starts and running checks
// are removed; the rest is for their removal.
constexpr double kDeadlineStop = 0.75;

// "12/40 agents done: 8 compatible, 2 incompatible, 1 failed, 1 unreachable, 0 error"
class FleetProgress : public FleetObserver {
public:
    // Keeps a reference to the request, which must outlive this object. start_ is declared before
    // next_plain_, so it is already set when the first plain line is scheduled.
    FleetProgress(const CommandRequest &r, size_t total)
        : request_(r), total_(total), terminal_(stream_is_terminal(stderr)), start_(Engine::now()),
          next_plain_(start_ + kPlainProgressSeconds) {}
    ~FleetProgress() override { erase(); }

    // Takes the number done from the caller and counts the verdict itself. An interrupted agent
    // counts as an error, because the progress text has no word of its own for it.
    void finished(const AgentOutcome &o, size_t done, size_t) override {
        done_ = done;
        switch (o.verdict) {
        case Verdict::compatible: ++compatible_; break;
        case Verdict::incompatible: ++incompatible_; break;
        case Verdict::failed: ++failed_; break;
        case Verdict::unreachable: ++unreachable_; break;
        case Verdict::error:
        case Verdict::interrupted: ++error_; break;
        }
        if (request_.format == OutputFormat::ndjson) {  // each agent's object as soon as it is known
            // stdout and stderr may be the same terminal, so the progress line is removed before
            // the object is written and drawn again after it. The flush lets a reader on a pipe
            // see each agent without waiting for the buffer to fill.
            erase();
            const std::string line = agent_json(o, request_.uri) + "\n";
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        draw();
    }
    // Without a terminal, progress is a plain message at most every 10 seconds. The due time is
    // moved past the present in whole steps, so a late tick prints once: called first at 35 s, it
    // prints one line and the next is due at 40 s.
    void tick() override {
        if (!terminal_ && Engine::now() >= next_plain_) {
            print_message(text());
            while (next_plain_ <= Engine::now()) next_plain_ += kPlainProgressSeconds;
        }
    }
    // Returns to the line's start and clears it. Does nothing when no line is drawn, so it can be
    // called repeatedly and puts no control codes into a redirected stderr.
    void erase() {
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    std::string text() const {
        return std::to_string(done_) + "/" + std::to_string(total_) + " agents done: " +
               std::to_string(compatible_) + " compatible, " + std::to_string(incompatible_) + " incompatible, " +
               std::to_string(failed_) + " failed, " + std::to_string(unreachable_) + " unreachable, " +
               std::to_string(error_) + " error";
    }
    // Clears the old line first, so a shorter text leaves no remains. There is no newline, which
    // lets the next draw or erase overwrite it.
    void draw() {
        if (!terminal_ || request_.format == OutputFormat::nagios) return;
        std::fputs(("\r\033[Kimagecheck: " + text()).c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
    }

    const CommandRequest &request_;
    size_t total_;
    bool terminal_;
    double start_, next_plain_;
    bool drawn_ = false;
    size_t done_ = 0, compatible_ = 0, incompatible_ = 0, failed_ = 0, unreachable_ = 0, error_ = 0;
};

// Ends a run that cannot start. The plugin format gets its one status line and code 3 (UNKNOWN);
// the JSON formats get an object on stdout besides the message, and the usage status.
int refuse(const CommandRequest &r, const std::string &message) {
    if (r.format == OutputFormat::nagios) {
        std::printf("IMAGECHECK UNKNOWN - %s\n", nagios_text(message).c_str());
        return 3;
    }
    if (r.format == OutputFormat::json || r.format == OutputFormat::ndjson) {
        // one object still, for a reader that expects one
        std::fputs((failure_json(message) + "\n").c_str(), stdout);
    }
    print_message(message);
    return kExitUsage;
}

}  // namespace

int run_fleet_check(Engine &engine, const CommandRequest &r, const SessionOptions &options) {
    // Taken before the inventories are read, so the time they need counts against --deadline.
    const double started = Engine::now();
    std::vector<AgentTarget> agents;
    for (const std::string &a : r.agents) agents.push_back(AgentTarget{a, a, {}});
    InventoryRequest wanted;
    wanted.plain = r.inventories;
    wanted.ansible = r.ansible;
    wanted.groups = r.groups;
    wanted.address_var = r.address_var;
    wanted.stop = interrupted;
    const InventoryResult read = read_inventories(wanted);
    // Warnings come before the error test, so they are shown even when reading fails.
    for (const std::string &warning : read.warnings) print_message("ansible-inventory: " + warning);
    if (!read.error.empty()) {
        const int code = refuse(r, read.error);
        // A stopped read reports the interrupted status, except for the plugin format, which keeps
        // the code that refuse gave.
        return read.stopped && r.format != OutputFormat::nagios ? kExitInterrupted : code;
    }
    agents.insert(agents.end(), read.agents.begin(), read.agents.end());
    if (agents.empty())
        return refuse(r, read.note.empty() ? "no agents to check: name them before 'check', or give --inventory or "
                                             "--ansible"
                                           : read.note);

    CheckOptions check;
    check.uri = r.uri;
    check.keep = r.keep;
    check.timeout_seconds = r.timeout_seconds;
    // Infinity stands for no deadline: the clock never reaches it, so the run is then never taken
    // as abandoned.
    double end_at = std::numeric_limits<double>::infinity();
    if (r.deadline_seconds > 0) {
        char words[64];
        std::snprintf(words, sizeof(words), "the --deadline of %g s", r.deadline_seconds);
        check.deadline_words = words;
        // With --deadline 100 the checks stop 75 s after the start and the run ends at 100 s.
        check.stop_at = started + r.deadline_seconds * kDeadlineStop;
        end_at = started + r.deadline_seconds;
    }
    std::vector<AgentOutcome> outcomes;
    {
        // The block ends the observer's life before the report is printed; its destructor erases
        // the progress line.
        FleetProgress progress(r, agents.size());
        outcomes = run_fleet(engine, agents, options, check, r.jobs, &progress, end_at);
    }
    // Jobs still busy at the deadline are left suspended: the process ends
    // once the report is out, without running their coroutines again.
    const bool abandoned = Engine::now() >= end_at;
    std::string out;
    switch (r.format) {
    case OutputFormat::text: out = fleet_table(outcomes, output_width()); break;
    case OutputFormat::json: out = fleet_json(outcomes, r.uri) + "\n"; break;
    case OutputFormat::ndjson: break;  // printed as each agent finished
    case OutputFormat::csv: out = fleet_csv(outcomes, r.uri); break;
    case OutputFormat::nagios: {
        const NagiosResult n = nagios_result(outcomes, r.uri);
        out = n.line + "\n";
        for (const std::string &line : n.long_output) out += line + "\n";
        break;
    }
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // A check kept on an agent is announced here in every format. problem_text leaves out notes
    // with this same prefix, so the two tests must change together.
    for (const AgentOutcome &o : outcomes)
        for (const std::string &note : o.notes)
            if (note.rfind("kept check", 0) == 0) print_message(o.agent + ": " + note);
    const int code = r.format == OutputFormat::nagios ? nagios_result(outcomes, r.uri).code
                                                      : fleet_exit_status(outcomes);
    if (abandoned) {
        // _Exit runs no destructors and need not flush streams, so stderr is flushed here and
        // stdout was flushed after the report.
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace imagecheck
