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
            const CircuitBreaker::Ticket admitted = breaker.admit(start);
            EXPECT_EQ(admitted.admission, step.admitted);
            if (admitted.admission != Admission::kRefuse) {
                EXPECT_EQ(breaker.record(admitted, step.outcome, start + milliseconds(step.took_ms)), step.change);
            }
            EXPECT_EQ(breaker.state(), step.after);
        }
    }
}

TEST(CmiBreaker, OneProbeAtATime) {
    CircuitBreaker breaker(kInterval);
    const auto t0 = CircuitBreaker::Clock::time_point{} + std::chrono::hours(1);
    const CircuitBreaker::Ticket first = breaker.admit(t0);
    ASSERT_EQ(first.admission, Admission::kCall);
    breaker.record(first, Outcome::kTimedOut, t0);
    const auto later = t0 + kInterval;
    ASSERT_EQ(breaker.admit(later).admission, Admission::kProbe);
    EXPECT_EQ(breaker.state(), State::kProbing);
    // Other callers while the probe runs, even long after the interval.
    EXPECT_EQ(breaker.admit(later).admission, Admission::kRefuse);
    EXPECT_EQ(breaker.admit(later + 10 * kInterval).admission, Admission::kRefuse);
    // A call admitted while the breaker was closed and answered late closes
    // it too: the service answers.
    EXPECT_EQ(breaker.record({Admission::kCall}, Outcome::kAnswered, later), Change::kClosed);
    EXPECT_EQ(breaker.admit(later).admission, Admission::kCall);
}

// Calls of several threads that overlap: each caller keeps the ticket it
// was admitted with until its call ends.
TEST(CmiBreaker, OverlappingCallersNeverRunTwoProbesAtOnce) {
    CircuitBreaker breaker(kInterval);
    const auto at = [](int ms) { return CircuitBreaker::Clock::time_point{} + std::chrono::hours(1) + milliseconds(ms); };
    const CircuitBreaker::Ticket opener = breaker.admit(at(0));
    const CircuitBreaker::Ticket late = breaker.admit(at(900));  // admitted while still closed
    ASSERT_EQ(breaker.record(opener, Outcome::kTimedOut, at(1000)), Change::kOpened);

    // A probe that gives up (it waited for the connection) hands the probe on.
    const CircuitBreaker::Ticket gave_up = breaker.admit(at(2000));
    ASSERT_EQ(gave_up.admission, Admission::kProbe);
    EXPECT_EQ(breaker.admit(at(2100)).admission, Admission::kRefuse);
    EXPECT_EQ(breaker.record(gave_up, Outcome::kNoVerdict, at(2300)), Change::kNone);
    const CircuitBreaker::Ticket first = breaker.admit(at(2300));
    ASSERT_EQ(first.admission, Admission::kProbe) << "the probe was handed on";

    // While it runs, the late call times out: open for another interval,
    // after which a second probe starts. The first one then gives up too:
    // it must not hand on the second, which still runs.
    EXPECT_EQ(breaker.record(late, Outcome::kTimedOut, at(2400)), Change::kNone);
    EXPECT_EQ(breaker.admit(at(3000)).admission, Admission::kRefuse);
    const CircuitBreaker::Ticket second = breaker.admit(at(3400));
    ASSERT_EQ(second.admission, Admission::kProbe);
    EXPECT_EQ(breaker.record(first, Outcome::kNoVerdict, at(3500)), Change::kNone);
    EXPECT_EQ(breaker.state(), State::kProbing);
    EXPECT_EQ(breaker.admit(at(3600)).admission, Admission::kRefuse) << "a second probe while one runs";

    EXPECT_EQ(breaker.record(second, Outcome::kAnswered, at(3700)), Change::kClosed);
    EXPECT_EQ(breaker.admit(at(3700)).admission, Admission::kCall);
}

}  // namespace
