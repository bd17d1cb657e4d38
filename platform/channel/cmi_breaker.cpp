// Circuit breaker of the request channel client. See cmi_breaker.h.
#include "cmi_breaker.h"

namespace cmi {

CircuitBreaker::Admission CircuitBreaker::admit(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
    case State::kClosed:
        return Admission::kCall;
    case State::kOpen:
        if (now < next_probe_) return Admission::kRefuse;
        state_ = State::kProbing;
        return Admission::kProbe;
    case State::kProbing:
        return Admission::kRefuse;
    }
    return Admission::kRefuse;
}

CircuitBreaker::Change CircuitBreaker::record(Admission admitted, Outcome outcome, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const State before = state_;
    switch (outcome) {
    case Outcome::kTimedOut:
        state_ = State::kOpen;
        next_probe_ = now + interval_;
        return before == State::kClosed ? Change::kOpened : Change::kNone;
    case Outcome::kAnswered:
        state_ = State::kClosed;
        return before == State::kClosed ? Change::kNone : Change::kClosed;
    case Outcome::kNoVerdict:
        // A probe that learnt nothing hands the probe on to the next call.
        if (admitted == Admission::kProbe && state_ == State::kProbing) {
            state_ = State::kOpen;
            next_probe_ = now;
        }
        return Change::kNone;
    }
    return Change::kNone;
}

CircuitBreaker::State CircuitBreaker::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace cmi
