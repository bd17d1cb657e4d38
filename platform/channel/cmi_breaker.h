/*
 * Circuit breaker of the request channel client: after a call times out, the
 * client stops waiting on a service that does not answer.
 *
 *   closed   every call goes to the service (the normal state)
 *   open     a call timed out: calls are refused at once, until the probe
 *            interval has passed since the breaker opened
 *   probing  the first call after that goes to the service as the probe; all
 *            others are still refused while it runs
 *
 * A probe (or any call) that gets an answer of any kind closes the breaker; a
 * probe that times out opens it again for another interval; a probe that
 * ends without a verdict (it never reached the service) hands the probe on
 * to the next call. Each probe has its number, so that a probe that ends
 * after a later one has started (a late timeout of another call opened the
 * breaker again meanwhile) never hands on the later one: at most one probe
 * runs at a time, whatever the threads do. Only a timeout
 * opens it: a service that answers slowly but inside the bound, or a missing
 * one (connection refused, which fails at once anyway), never does. So
 * whatever a caller does while the service hangs, at most one call per probe
 * interval waits the call bound.
 *
 * Time is passed in by the caller, which keeps the states testable. Safe to
 * use from several threads; a short internal lock, never held across I/O,
 * is taken only when the state may change (a closed breaker admits, and
 * takes an answer, with one atomic load).
 */
#ifndef PLATFORM_CHANNEL_CMI_BREAKER_H
#define PLATFORM_CHANNEL_CMI_BREAKER_H

#include <atomic>
#include <chrono>
#include <mutex>

namespace cmi {

class CircuitBreaker {
  public:
    using Clock = std::chrono::steady_clock;

    enum class State { kClosed, kOpen, kProbing };
    enum class Admission {
        kCall,    // closed: go ahead
        kProbe,   // this call is the probe: go ahead, and report how it went
        kRefuse,  // fail at once
    };
    enum class Outcome {
        kAnswered,   // the service answered (any result), or failed otherwise than by
                     // not answering (missing, connection broken)
        kTimedOut,   // no answer within the call's bound
        kNoVerdict,  // the call never reached the service (e.g. it gave up waiting for another caller)
    };
    // What a record() did to the breaker, for the caller's log.
    enum class Change { kNone, kOpened, kClosed };
    // What admit() said to one call, handed back to record().
    struct Ticket {
        Admission admission;
        unsigned long long probe = 0;  // kProbe: the number of this probe
    };

    explicit CircuitBreaker(Clock::duration probe_interval) : interval_(probe_interval) {}

    // Whether a call starting at `now` may go to the service. Every call
    // admitted must be followed by exactly one record() with its ticket.
    Ticket admit(Clock::time_point now);
    // How an admitted call ended, at `now`. kOpened only when a closed
    // breaker opens (not when a failed probe opens it again).
    Change record(const Ticket &admitted, Outcome outcome, Clock::time_point now);

    State state() const;

  private:
    std::mutex mutex_;
    const Clock::duration interval_;
    std::atomic<State> state_{State::kClosed};
    Clock::time_point next_probe_{};  // open: the first moment a probe may start
    unsigned long long probes_ = 0;   // probes admitted so far; the last one's number
};

}  // namespace cmi

#endif
