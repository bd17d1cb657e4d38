// Circuit breaker of the request channel client. See cmi_breaker.h.
#include "cmi_breaker.h"

namespace cmi {

// Gates calls through three states: admit() may turn an open breaker into a probing one, and
// record() feeds each outcome back. Both try one atomic load first, then read the state again
// under the mutex, which also guards next_probe_ and probes_.
CircuitBreaker::Ticket CircuitBreaker::admit(Clock::time_point now) {
    if (state_.load(std::memory_order_acquire) == State::kClosed) return {Admission::kCall};
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_.load(std::memory_order_relaxed)) {
    case State::kClosed:
        return {Admission::kCall};
    case State::kOpen:
        // With a 5000 ms interval and a timeout recorded at 1000, a call at 5999 is refused and
        // one at 6000 becomes the probe.
        if (now < next_probe_) return {Admission::kRefuse};
        state_.store(State::kProbing, std::memory_order_relaxed);
        return {Admission::kProbe, ++probes_};
    case State::kProbing:
        return {Admission::kRefuse};
    }
    return {Admission::kRefuse};
}

CircuitBreaker::Change CircuitBreaker::record(const Ticket &admitted, Outcome outcome, Clock::time_point now) {
    if (outcome == Outcome::kAnswered && state_.load(std::memory_order_acquire) == State::kClosed) return Change::kNone;
    std::lock_guard<std::mutex> lock(mutex_);
    const State before = state_.load(std::memory_order_relaxed);
    switch (outcome) {
    case Outcome::kTimedOut:
        // Counted from when the timeout is recorded, so a late one from another call also
        // postpones the next probe.
        next_probe_ = now + interval_;
        state_.store(State::kOpen, std::memory_order_release);
        return before == State::kClosed ? Change::kOpened : Change::kNone;
    case Outcome::kAnswered:
        // The ticket is not checked: an answer to any admitted call closes the breaker.
        state_.store(State::kClosed, std::memory_order_release);
        return before == State::kClosed ? Change::kNone : Change::kClosed;
    case Outcome::kNoVerdict:
        // The probe running that learnt nothing hands the probe on to the
        // next call. next_probe_ stays: it lay before this probe started.
        if (admitted.admission == Admission::kProbe && admitted.probe == probes_ && before == State::kProbing)
            state_.store(State::kOpen, std::memory_order_release);
        return Change::kNone;
    }
    return Change::kNone;
}

CircuitBreaker::State CircuitBreaker::state() const { return state_.load(std::memory_order_acquire); }

}  // namespace cmi
