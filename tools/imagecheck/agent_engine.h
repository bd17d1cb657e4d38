// The engine every command runs on: one thread, one select loop, any number
// of net-snmp sessions with requests in flight (net-snmp's asynchronous
// single-session calls: snmp_sess_async_send, snmp_sess_select_info,
// snmp_sess_read, snmp_sess_timeout), and coroutines (task.h) that wait in
// it for an agent's answer or for a pause. A single-agent command is the
// same as a fleet run of one: both are tasks on this loop.
//
// Answers are taken from net-snmp inside snmp_sess_read; the waiting
// coroutine is resumed only after that call returns, so a flow may send
// again or close its session freely. A pause ends early once the operator
// interrupts (interruption.h); the flow sees interrupted() and cleans up.
// So does every exchange out at that moment: its coroutine goes on at once
// with an `interrupted` error rather than waiting out -t and -r, while
// net-snmp keeps the request until its final callback (or the session's
// close). Their sessions resend nothing from then on (retries 0), so a
// create given up cannot reach the agent after the cleanup's destroy.
// Exchanges sent after the interrupt, such as the cleanup's destroys, are
// waited for as usual, each sent once.
// The loop never waits longer than kLongestWait, so an interrupt that comes
// just before select is seen soon.
#ifndef TOOLS_IMAGECHECK_AGENT_ENGINE_H
#define TOOLS_IMAGECHECK_AGENT_ENGINE_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_error.h"
#include "task.h"
#include "varbind.h"

namespace imagecheck {

constexpr double kLongestWait = 0.1;

// What one request brought back: an error in words, or the variables.
struct Exchanged {
    AgentError error;
    std::vector<Varbind> values;
    long error_index = 0;  // of a refusal, counting from 1 as in the PDU
};

// One request that net-snmp holds, from the send to its final callback
// (agent_engine.cpp).
struct PendingRequest;

class Engine {
public:
    // Monotonic seconds.
    static double now();

    // Sends `pdu` (always consumed) on the open net-snmp session `session`
    // and waits for its final outcome: the answer, a timeout (the session's
    // -t and -r) or an error. `describe` turns a library error number into
    // an AgentError.
    //
    // net-snmp calls back for a request more than once: on every resend
    // (RESEND), on an SNMPv3 report that it then resends or turns into
    // SEC_ERROR, and finally with the answer, TIMED_OUT (also when the
    // session is closed), SEND_FAILED or SEC_ERROR. Only the final one ends
    // the exchange. Its state (PendingRequest) is net-snmp's callback data
    // and lives until that final callback, also when the waiting coroutine
    // is gone before it. Sessions are closed before the engine goes.
    class ExchangeAwaiter {
    public:
        ExchangeAwaiter(Engine &engine, void *session, netsnmp_pdu *pdu,
                        std::function<AgentError(int liberr, const char *words)> describe)
            : engine_(engine), session_(session), pdu_(pdu), describe_(std::move(describe)) {}
        ExchangeAwaiter(const ExchangeAwaiter &) = delete;
        ExchangeAwaiter &operator=(const ExchangeAwaiter &) = delete;
        ~ExchangeAwaiter();
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> h);
        Exchanged await_resume() { return std::move(result_); }

    private:
        friend class Engine;
        Engine &engine_;
        void *session_;
        netsnmp_pdu *pdu_;
        std::function<AgentError(int, const char *)> describe_;
        PendingRequest *request_ = nullptr;  // while net-snmp holds the request
        std::coroutine_handle<> waiting_;
        Exchanged result_;
    };
    ExchangeAwaiter exchange(void *session, netsnmp_pdu *pdu,
                             std::function<AgentError(int liberr, const char *words)> describe) {
        return ExchangeAwaiter(*this, session, pdu, std::move(describe));
    }

    // Waits `seconds`, or less once interrupted.
    class SleepAwaiter {
    public:
        SleepAwaiter(Engine &engine, double seconds) : engine_(engine), seconds_(seconds) {}
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}

    private:
        Engine &engine_;
        double seconds_;
    };
    SleepAwaiter sleep(double seconds) { return SleepAwaiter(*this, seconds); }

    // Runs the loop: resumes what is ready, calls `step` (which may start
    // tasks), and waits for the network or the next pause when nothing is
    // ready. Returns once `step` returns true.
    void run_until(const std::function<bool()> &step);

    // Runs one task to its end and gives its result.
    template <class T>
    T run(Task<T> task) {
        task.start();
        run_until([&] { return task.done(); });
        return std::move(task.result());
    }

private:
    static int on_callback(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic);
    void deliver(PendingRequest *request, bool resume);
    void wait_for_events();
    void wake_sleepers_if_interrupted();
    void abandon_requests_if_interrupted();

    std::deque<std::coroutine_handle<>> ready_;
    std::multimap<double, std::coroutine_handle<>> sleepers_;
    std::map<void *, int> in_flight_;  // sessions with requests out, and how many
    std::set<PendingRequest *> requests_;  // every request net-snmp holds
    bool abandoned_ = false;  // the requests out at the interrupt were given up
};

}  // namespace imagecheck

#endif
