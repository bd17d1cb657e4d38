// Which checks cleanup removes, by status and end time against the
// manager's clock.
#include <gtest/gtest.h>

#include "cleanup_choice.h"
#include "mib_objects.h"

namespace imagecheck {
namespace {

// A fixed clock in milliseconds, handed over in each rule, so the cases at the exact limit don't
// depend on when the test runs.
constexpr int64_t kNow = 1798217096700;
constexpr int64_t kHour = 3600000;

// With a summary, the start lies 48 hours back whatever the end is, so a check that ended an hour
// ago is kept under the one-day rule only if its end time is what counts.
ListedCheck check(long status, std::optional<int64_t> end_ms, bool summary = true) {
    ListedCheck c{7, status, "/a", {}};
    c.summary.read = summary;
    c.summary.start_ms = summary ? std::optional<int64_t>(kNow - 48 * kHour) : std::nullopt;
    c.summary.end_ms = end_ms;
    return c;
}

TEST(CleanupChoice, Cases) {
    // The three rules are no age limit, --all, and older than 24 hours.
    const CleanupRule plain{false, std::nullopt, kNow}, all{true, std::nullopt, kNow}, day{false, 24 * kHour, kNow};
    // The limit is strict: an end exactly 24 hours ago is still newer, one millisecond more is
    // removed. Status comes before age, so a running check is in_progress and not undated although
    // it has no end time. A finished check without an end time is removed when no age is asked
    // for, but kept as undated when one is, since its age can't be shown.
    const struct {
        const char *name;
        ListedCheck check;
        CleanupRule rule;
        CleanupPick pick;
    } cases[] = {
        {"finished", check(kStatusCompatible, kNow - kHour), plain, CleanupPick::remove},
        {"in progress", check(kStatusInProgress, std::nullopt), plain, CleanupPick::in_progress},
        {"in progress with --all", check(kStatusInProgress, std::nullopt), all, CleanupPick::remove},
        {"an agent without the summary table", check(kStatusFailed, std::nullopt, false), plain, CleanupPick::remove},
        {"ended two days ago", check(kStatusIncompatible, kNow - 48 * kHour), day, CleanupPick::remove},
        {"ended an hour ago", check(kStatusCompatible, kNow - kHour), day, CleanupPick::newer},
        {"ended exactly a day ago", check(kStatusCompatible, kNow - 24 * kHour), day, CleanupPick::newer},
        {"ended a day and a millisecond ago", check(kStatusFailed, kNow - 24 * kHour - 1), day, CleanupPick::remove},
        {"ended after the manager's now (clock skew)", check(kStatusCompatible, kNow + kHour), day, CleanupPick::newer},
        {"in progress for days is never old", check(kStatusInProgress, std::nullopt), day, CleanupPick::in_progress},
        {"finished, no end time", check(kStatusCompatible, std::nullopt), day, CleanupPick::undated},
        {"an agent without the summary table", check(kStatusCompatible, std::nullopt, false), day,
         CleanupPick::undated},
        {"an unknown status counts as finished", check(9, kNow - 48 * kHour), day, CleanupPick::remove},
        {"0s: everything that ended before now",
         check(kStatusCompatible, kNow - 1),
         {false, 0, kNow},
         CleanupPick::remove},
    };
    // The name is printed on failure because all cases share this one line.
    for (const auto &c : cases) EXPECT_EQ(cleanup_pick(c.check, c.rule), c.pick) << c.name;
}

}  // namespace
}  // namespace imagecheck
