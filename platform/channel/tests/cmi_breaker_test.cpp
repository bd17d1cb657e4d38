// The circuit breaker's states on a clock of the test's making: each step
// is a call admitted (or not) at a moment, and how it ended.
#include "cmi_breaker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using cmi::CircuitBreaker;
using Admission = CircuitBreaker::Admission;
using Outcome = CircuitBreaker::Outcome;
using Change = CircuitBreaker::Change;
using State = CircuitBreaker::State;
using std::chrono::milliseconds;

constexpr milliseconds kInterval{1000};

struct Step {
    int at_ms;          // when the call starts
    Admission admitted; // what admit() must say
    Outcome outcome;    // how the call ends (unused when refused)
    int took_ms;        // how long it took
    Change change;      // what record() must report
    State after;        // the state afterwards
};

struct Story {
    const char *name;
    std::vector<Step> steps;
};

TEST(CmiBreaker, States) {
    const Admission call = Admission::kCall, probe = Admission::kProbe, refuse = Admission::kRefuse;
    const Outcome answered = Outcome::kAnswered, timed_out = Outcome::kTimedOut, none = Outcome::kNoVerdict;
    const std::vector<Story> stories = {
        {"answers keep it closed, however slow",
         {{0, call, answered, 950, Change::kNone, State::kClosed},
          {1000, call, answered, 999, Change::kNone, State::kClosed}}},
        {"a timeout opens it; calls are refused until the interval has passed since",
         {{0, call, timed_out, 1000, Change::kOpened, State::kOpen},
          {1001, refuse, answered, 0, Change::kNone, State::kOpen},
          {1999, refuse, answered, 0, Change::kNone, State::kOpen},
          {2000, probe, answered, 3, Change::kClosed, State::kClosed},
          {2003, call, answered, 1, Change::kNone, State::kClosed}}},
        {"a probe that times out opens it for another interval from its end",
         {{0, call, timed_out, 1000, Change::kOpened, State::kOpen},
          {2000, probe, timed_out, 1000, Change::kNone, State::kOpen},
          {3500, refuse, answered, 0, Change::kNone, State::kOpen},
          {4000, probe, answered, 1, Change::kClosed, State::kClosed}}},
        {"a probe whose service has gone (any failure but a timeout) closes it",
         {{0, call, timed_out, 1000, Change::kOpened, State::kOpen},
          {2000, probe, answered, 0, Change::kClosed, State::kClosed}}},
        {"a probe that never reached the service hands the probe on",
         {{0, call, timed_out, 1000, Change::kOpened, State::kOpen},
          {2000, probe, none, 1000, Change::kNone, State::kOpen},
          {3000, probe, answered, 1, Change::kClosed, State::kClosed}}},
        {"a call that waited for another caller and gave up changes nothing",
         {{0, call, none, 1000, Change::kNone, State::kClosed},
          {1000, call, answered, 1, Change::kNone, State::kClosed}}},
    };
    for (const Story &story : stories) {
        SCOPED_TRACE(story.name);
        CircuitBreaker breaker(kInterval);
        const auto origin = CircuitBreaker::Clock::time_point{} + std::chrono::hours(1);
        for (const Step &step : story.steps) {
            SCOPED_TRACE(step.at_ms);
            const auto start = origin + milliseconds(step.at_ms);
            const Admission admitted = breaker.admit(start);
            EXPECT_EQ(admitted, step.admitted);
            if (admitted != Admission::kRefuse) {
                EXPECT_EQ(breaker.record(admitted, step.outcome, start + milliseconds(step.took_ms)), step.change);
            }
            EXPECT_EQ(breaker.state(), step.after);
        }
    }
}

TEST(CmiBreaker, OneProbeAtATime) {
    CircuitBreaker breaker(kInterval);
    const auto t0 = CircuitBreaker::Clock::time_point{} + std::chrono::hours(1);
    ASSERT_EQ(breaker.admit(t0), Admission::kCall);
    breaker.record(Admission::kCall, Outcome::kTimedOut, t0);
    const auto later = t0 + kInterval;
    ASSERT_EQ(breaker.admit(later), Admission::kProbe);
    EXPECT_EQ(breaker.state(), State::kProbing);
    // Other callers while the probe runs, even long after the interval.
    EXPECT_EQ(breaker.admit(later), Admission::kRefuse);
    EXPECT_EQ(breaker.admit(later + 10 * kInterval), Admission::kRefuse);
    // A call admitted while the breaker was closed and answered late closes
    // it too: the service answers.
    EXPECT_EQ(breaker.record(Admission::kCall, Outcome::kAnswered, later), Change::kClosed);
    EXPECT_EQ(breaker.admit(later), Admission::kCall);
}

}  // namespace
