// The store's rules for checks: queue order, generations, publishing in one
// step, the findings bound, and stopping.
#include "operation_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "imagecheckd_result.h"

namespace imagecheckd {
namespace {

// `cap` must outlive the publish (a literal, or a string of the test).
Finding finding(uint32_t feature, uint32_t cap, std::string_view cap_name = "") {
    // The feature name is left unset, and requirement and kind keep the defaults of Finding. Tests
    // that depend on those set them themselves.
    Finding f;
    f.feature_index = feature;
    f.cap_index = cap;
    f.cap_name = cap_name;
    return f;
}

CheckOutcome incompatible(std::vector<Finding> findings) {
    return CheckOutcome{CheckStatus::Incompatible, std::move(findings), {}};
}

// Uses EXPECT because ASSERT needs a function that returns void. If the operation is missing, the
// test is marked failed and the status of an untouched row is returned.
int32_t status_of(OperationStore &store, uint32_t index) {
    OperationRow row;
    EXPECT_EQ(store_find_operation(store, index, false, &row), 0u);
    return row.status;
}

// Counts by read-next, as a reader would: it starts at {index, 0, 0}, feeds each key found back
// in, and stops at the first row of another operation. Each step is a separate call, so the walk
// is not one snapshot. The limit of 100000 ends the loop should read-next ever fail to advance.
size_t findings_of(OperationStore &store, uint32_t index) {
    size_t n = 0;
    ResultRow row;
    ResultKey at{index, 0, 0};
    while (store_find_result(store, at, true, &row) == 0 && row.key.index == index && n < 100000) {
        at = row.key;
        ++n;
    }
    return n;
}

TEST(OperationStoreChecks, QueuedOldestFirst) {
    OperationStore store(StoreLimits{});
    // The indexes are added out of numeric order, so a queue sorted by index would give 3, 6, 9
    // and fail.
    for (uint32_t index : {9u, 3u, 6u}) ASSERT_EQ(store_add(store, index, "/i" + std::to_string(index), 1), 0u);
    CheckJob job;
    std::vector<uint32_t> order;
    while (store_take_check(store, false, &job)) order.push_back(job.index);
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 3, 6}));
}

TEST(OperationStoreChecks, DeleteDropsACheckThatHasNotStarted) {
    OperationStore store(StoreLimits{});
    ASSERT_EQ(store_add(store, 4, "/a", 1), 0u);
    ASSERT_EQ(store_delete(store, 4), 0u);
    CheckJob job;
    EXPECT_FALSE(store_take_check(store, false, &job));
}

TEST(OperationStoreChecks, OutcomeOfADeletedOperationIsNeverPublished) {
    OperationStore store(StoreLimits{});
    ASSERT_EQ(store_add(store, 4, "/old", 1), 0u);
    CheckJob running;
    ASSERT_TRUE(store_take_check(store, false, &running));

    // Deleted while its check runs, and added again under the same index.
    ASSERT_EQ(store_delete(store, 4), 0u);
    // The operation is gone, so the running check's outcome has nowhere to go. The second publish
    // below is the harder case: index 4 exists again, and only the generation in the job tells the
    // old check from the new one.
    EXPECT_FALSE(store_publish(store, running, incompatible({finding(1, 1)})).published);
    ASSERT_EQ(store_add(store, 4, "/new", 1), 0u);
    EXPECT_FALSE(store_publish(store, running, incompatible({finding(1, 1)})).published);
    EXPECT_EQ(status_of(store, 4), static_cast<int32_t>(CheckStatus::InProgress));
    EXPECT_EQ(findings_of(store, 4), 0u);

    CheckJob fresh;
    ASSERT_TRUE(store_take_check(store, false, &fresh));
    EXPECT_EQ(fresh.image_path, "/new");
    // The two jobs share an index, so it is the differing generation that lets this outcome
    // through after the old one was refused.
    EXPECT_NE(fresh.generation, running.generation);
    EXPECT_TRUE(store_publish(store, fresh, CheckOutcome{CheckStatus::Compatible, {}, {}}).published);
    EXPECT_EQ(status_of(store, 4), static_cast<int32_t>(CheckStatus::Compatible));
}

TEST(OperationStoreChecks, FindingsAreSortedDeduplicatedAndBounded) {
    // The limits are 16 operations and 3 findings per operation.
    OperationStore store(StoreLimits{16, 3});
    ASSERT_EQ(store_add(store, 2, "/a", 1), 0u);
    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));
    // Sorted, the five findings are (1,1), (1,2), (1,2), (5,1), (9,9). Dropping the repeated key
    // leaves four and the bound of 3 then cuts (9,9). Cutting before removing repeats would lose
    // (5,1) as well.
    ASSERT_TRUE(store_publish(store, job,
                              incompatible({finding(5, 1), finding(1, 2, "first"), finding(1, 2, "second"),
                                            finding(9, 9), finding(1, 1)}))
                    .published);
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    ResultRow row;
    ResultKey at{0, 0, 0};
    while (store_find_result(store, at, true, &row) == 0 && keys.size() < 10) {
        keys.emplace_back(row.key.feature_index, row.key.cap_index);
        // Of two findings with the same key the one given first is kept, so sorting must not swap
        // equal keys.
        if (row.key.feature_index == 1 && row.key.cap_index == 2) {
            EXPECT_EQ(row.text.cap_text, "first");
        }
        at = row.key;
    }
    EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {5, 1}}));
}

// Read-next goes from the key's operation to the next one with findings,
// whatever lies between, as findings come and go.
TEST(OperationStoreChecks, ReadNextReachesTheNextOperationWithFindingsAsTheyComeAndGo) {
    OperationStore store(StoreLimits{});
    for (uint32_t index = 1; index <= 7; ++index) ASSERT_EQ(store_add(store, index, "/i", 1), 0u);
    CheckJob job;
    while (store_take_check(store, false, &job)) {
        // Operations 3, 5 and 6 get two findings each. The others get the same status with none,
        // so read-next has to go by the findings held and cannot go by the status.
        const bool lacking = job.index == 3 || job.index == 5 || job.index == 6;
        store_publish(store, job, lacking ? incompatible({finding(1, 1), finding(2, 1)}) : incompatible({}));
    }
    // Returns 0 when nothing follows. No operation here has index 0, so the value cannot be
    // mistaken for a hit.
    const auto next_index = [&](uint32_t index) {
        ResultRow row;
        return store_find_result(store, ResultKey{index, 0, 0}, true, &row) == 0 ? row.key.index : 0u;
    };
    EXPECT_EQ(next_index(0), 3u);
    EXPECT_EQ(next_index(1), 3u);
    EXPECT_EQ(next_index(4), 5u);
    EXPECT_EQ(next_index(7), 0u);
    ASSERT_EQ(store_delete(store, 3), 0u);
    EXPECT_EQ(next_index(1), 5u) << "a deleted operation's findings are no longer reached";
    ASSERT_EQ(store_delete(store, 5), 0u);
    EXPECT_EQ(next_index(1), 6u);
    ResultRow row;
    ASSERT_EQ(store_find_result(store, ResultKey{6, 1, 1}, true, &row), 0u);
    EXPECT_EQ(row.key, (ResultKey{6, 2, 1}));
    // (6,2,1) is the last finding of the last operation that has any, so the walk ends here;
    // operation 7 exists but has no rows.
    EXPECT_NE(store_find_result(store, ResultKey{6, 2, 1}, true, &row), 0u);
    // Adding index 3 again must not bring back the findings its deleted predecessor had.
    ASSERT_EQ(store_add(store, 3, "/again", 1), 0u);
    EXPECT_EQ(next_index(1), 6u) << "an operation in progress has no findings";
}

TEST(OperationStoreChecks, StopWakesAWaitingWorker) {
    OperationStore store(StoreLimits{});
    // The thread may reach the wait before or after store_stop runs. Both orders must return
    // false, so a stop has to hold for workers that arrive later and not just wake those already
    // waiting.
    auto waiter = std::async(std::launch::async, [&] {
        CheckJob job;
        return store_take_check(store, true, &job);
    });
    store_stop(store);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST(OperationStoreChecks, WaitingWorkerGetsTheNextAdd) {
    OperationStore store(StoreLimits{});
    // Again either order is possible: the add may come before the worker waits or wake it
    // afterwards. A return of 0 would mean the worker came back without a job.
    auto waiter = std::async(std::launch::async, [&] {
        CheckJob job;
        return store_take_check(store, true, &job) ? job.index : 0u;
    });
    ASSERT_EQ(store_add(store, 12, "/x", 1), 0u);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 12u);
    store_stop(store);
}

// Readers running beside a publisher see each operation either before its
// outcome (InProgress, no rows) or after it (final status, every row).
TEST(OperationStoreChecks, ReadersNeverSeeAHalfPublishedOutcome) {
    constexpr uint32_t kOperations = 200;
    constexpr uint32_t kFindings = 50;
    OperationStore store(StoreLimits{});
    // All checks are queued before the publisher starts. It takes them without waiting, so an
    // empty queue means that its work is done.
    for (uint32_t i = 1; i <= kOperations; ++i) ASSERT_EQ(store_add(store, i, "/i", 1), 0u);

    std::atomic<bool> done{false};
    std::thread publisher([&] {
        CheckJob job;
        while (store_take_check(store, false, &job)) {
            std::vector<Finding> findings;
            for (uint32_t c = 1; c <= kFindings; ++c) findings.push_back(finding(1, c));
            store_publish(store, job, incompatible(std::move(findings)));
        }
        done = true;
    });
    int torn = 0;
    // The rounds walk through indexes 1 to 200 and start over, so round 200 looks at operation 1
    // again. The loop ends early once the publisher has finished, since nothing can be half
    // published after that.
    for (int round = 0; round < 2000 && !done; ++round) {
        const uint32_t index = 1 + static_cast<uint32_t>(round) % kOperations;
        // A walk that found a first row began after the publish, and
        // nothing changes the rows after it; so it sees all or none.
        const size_t rows = findings_of(store, index);
        if (rows != 0 && rows != kFindings) ++torn;
    }
    // The thread must be joined before the final loop, which expects an outcome for each
    // operation.
    publisher.join();
    EXPECT_EQ(torn, 0);
    for (uint32_t i = 1; i <= kOperations; ++i) {
        EXPECT_EQ(status_of(store, i), static_cast<int32_t>(CheckStatus::Incompatible));
    }
}

// ---------------------------------------------------------------- the findings budget

// Names of `count` features with 100 capabilities each, as a catalog holds
// them; findings are views of these strings.
struct Names {
    // Makes "feature-0" onwards and "cap-0" to "cap-99". Both vectors are complete before
    // lacking_all takes views of their strings; growing them later could move the strings and
    // leave such views dangling.
    explicit Names(size_t features) {
        for (size_t f = 0; f < features; ++f) feature.push_back("feature-" + std::to_string(f));
        for (size_t c = 0; c < 100; ++c) cap.push_back("cap-" + std::to_string(c));
    }
    // Builds one finding for each pair of feature and capability, 1,000 for ten features. Feature
    // indexes start at 1001 and capability indexes at 1, so key (1005, 7) is feature[4] with
    // cap[6]. The names are views, so this object must live until the outcome has been published.
    CheckOutcome lacking_all() const {
        CheckOutcome outcome{CheckStatus::Incompatible, {}, {}};
        for (size_t f = 0; f < feature.size(); ++f) {
            for (size_t c = 0; c < cap.size(); ++c) {
                outcome.findings.push_back(Finding{static_cast<uint32_t>(1001 + f), static_cast<uint32_t>(c + 1),
                                                   feature[f], cap[c], CapRequirement::Strict,
                                                   FindingKind::FeatureLacking});
            }
        }
        return outcome;
    }
    std::vector<std::string> feature, cap;
};

// Adds `index` and publishes `outcome` for it.
PublishResult add_and_publish(OperationStore &store, uint32_t index, CheckOutcome outcome) {
    // The take below gets the oldest queued check, so no other check may be waiting when this is
    // called; otherwise the outcome would go to that operation instead of index.
    EXPECT_EQ(store_add(store, index, "/i", 1), 0u);
    CheckJob job;
    EXPECT_TRUE(store_take_check(store, false, &job));
    return store_publish(store, job, std::move(outcome));
}

TEST(OperationStoreBudget, FindingsAreCompactAndNamesSharedAcrossOperations) {
    const Names names(10);  // 1,000 findings per check
    OperationStore store(StoreLimits{});
    // Sizes are compared with what an empty store reports, so the test does not depend on that
    // being 0.
    const size_t empty = store_held_bytes(store);
    ASSERT_TRUE(add_and_publish(store, 1, names.lacking_all()).published);
    const size_t one = store_held_bytes(store) - empty;
    ASSERT_TRUE(add_and_publish(store, 2, names.lacking_all()).published);
    const size_t second = store_held_bytes(store) - empty - one;
    // The bound adds up the operation, its 2-byte path "/i", 1,000 findings, and 110 names (10
    // features and 100 capabilities), each with a 4-byte reference and its own text. The longest
    // name, "feature-9", has 9 bytes, so 10 per name is enough.
    EXPECT_LE(one, kOperationBytes + 2 + 1000 * sizeof(StoredFinding) + 110 * sizeof(uint32_t) +
                       110 * (kNameOverheadBytes + 10))
        << "a held finding costs its 20 bytes; each name is held once";
    EXPECT_LT(second, one) << "the second operation's names are already interned";
    // The same sum without the name texts: the second operation pays for its findings and its own
    // references to the names, but not for the names again.
    EXPECT_LE(second, kOperationBytes + 2 + 1000 * sizeof(StoredFinding) + 110 * sizeof(uint32_t));

    ResultRow row;
    // Looked up in the second operation, whose names were already held, to show that shared names
    // still resolve to the right feature and capability.
    ASSERT_EQ(store_find_result(store, ResultKey{2, 1005, 7}, false, &row), 0u);
    EXPECT_EQ(row.text.feature_name, "feature-4");
    EXPECT_EQ(row.text.cap_text, "cap-6");
    EXPECT_EQ(row.text.descr, "Image lacks feature feature-4");
    EXPECT_EQ(row.text.detail, "Disable cap-6 of feature-4 before the upgrade: the image does not provide feature-4");

    ASSERT_EQ(store_delete(store, 1), 0u);
    // The names are still needed by operation 2 after the first delete, so they can be given back
    // only with the last operation that uses them.
    ASSERT_EQ(store_delete(store, 2), 0u);
    EXPECT_EQ(store_held_bytes(store), empty) << "every byte charged comes back, names included";
}

TEST(OperationStoreBudget, AddThatWouldPassTheBudgetIsRefused) {
    // Room for four operations with their 2-byte paths, which take 8 of the 100 spare bytes. What
    // is left is less than a fifth operation needs.
    const size_t budget = 4 * kOperationBytes + 100;
    OperationStore store(StoreLimits{16, 100, budget});
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(store_add(store, i, "/i", 1), 0u) << i;
    EXPECT_EQ(store_add(store, 5, "/i", 1), static_cast<uint32_t>(IMGCHKD_ERR_BUDGET));
    EXPECT_EQ(store_operation_count(store), 4u);
    EXPECT_LE(store_held_bytes(store), budget);
    ASSERT_EQ(store_delete(store, 2), 0u);
    // Index 5 can be used here because its refused add left nothing behind.
    EXPECT_EQ(store_add(store, 5, "/i", 1), 0u) << "a delete gives its bytes back";
}

TEST(OperationStoreBudget, OutcomeThatWouldPassTheBudgetEndsFailedWithOneFinding) {
    const Names names(10);
    // The bound of 10000 findings is out of reach for 1,000, so only the bytes can refuse this
    // outcome. The budget would hold the findings themselves, but not their names and references
    // on top.
    OperationStore store(StoreLimits{16, 10000, 3 * kOperationBytes + 1000 * sizeof(StoredFinding)});
    const PublishResult result = add_and_publish(store, 2, names.lacking_all());
    ASSERT_TRUE(result.published);
    EXPECT_TRUE(result.over_budget);
    EXPECT_GT(result.needed_bytes, result.free_bytes);
    EXPECT_EQ(status_of(store, 2), static_cast<int32_t>(CheckStatus::Failed));
    EXPECT_EQ(findings_of(store, 2), 1u);
    ResultRow row;
    // The failure is reported as a single finding under key (1, 1), in place of the 1,000 that did
    // not fit.
    ASSERT_EQ(store_find_result(store, ResultKey{2, 1, 1}, false, &row), 0u);
    EXPECT_EQ(row.text.feature_name, "imagecheckd");
    EXPECT_EQ(row.text.cap_req, CapRequirement::None);
    EXPECT_EQ(row.text.descr, "Image check failed");
    // Only the start of the text is compared, because the byte counts that follow depend on the
    // sizes of the types.
    EXPECT_EQ(row.text.detail.rfind("findings budget reached: the check found 1000 finding(s) needing ", 0), 0u)
        << row.text.detail;
    EXPECT_LE(store_held_bytes(store), store.limits.max_findings_bytes);

    // The failure took nothing beyond its operation's charge: the budget
    // still has room for the small check's outcome.
    const PublishResult small = add_and_publish(store, 1, incompatible({finding(1, 1, "a"), finding(1, 2, "b")}));
    EXPECT_TRUE(small.published && !small.over_budget);
}

// ---------------------------------------------------------------- summary

Finding with_req(uint32_t feature, uint32_t cap, CapRequirement req) {
    // The name is a literal, so the view in the finding stays valid however long the test keeps
    // it.
    Finding f = finding(feature, cap, "c");
    f.cap_req = req;
    return f;
}

SummaryRow summary_of(OperationStore &store, uint32_t index) {
    SummaryRow row;
    EXPECT_EQ(store_find_summary(store, index, false, &row), 0u);
    return row;
}

struct SummaryCase {
    const char *what;
    CheckOutcome outcome;
    // Expected counts for the summary. They can be lower than what the outcome contains, since
    // repeats and findings beyond max_findings are dropped first.
    uint32_t strict, loose;
    std::string reason;
    size_t max_findings = 16;
};

// The counts are those of the findings as held (sorted, unique, within
// max_findings); a failed check counts none and carries its reason.
TEST(OperationStoreSummary, CountsAndReasonFollowTheOutcome) {
    using enum CapRequirement;
    const Finding failed_finding{1, 1, "imagecheckd", "image", None, FindingKind::CheckFailed};
    // In "repeated keys", (1,1) comes as Strict and then as Loose; the first is kept, giving 1 and
    // 0. In "beyond max_findings" the limit of 4 keeps capabilities 1 to 4, three Loose and one
    // Strict, and drops the Strict fifth. The failed cases give 0 and 0 even where their findings
    // name requirements.
    const SummaryCase cases[] = {
        {"compatible", CheckOutcome{CheckStatus::Compatible, {}, {}}, 0, 0, ""},
        {"incompatible, mixed",
         CheckOutcome{CheckStatus::Incompatible,
                      {with_req(2, 1, Loose), with_req(1, 1, Strict), with_req(1, 2, Loose), with_req(3, 1, Strict),
                       with_req(3, 2, Strict)},
                      {}},
         3, 2, ""},
        {"repeated keys count once",
         CheckOutcome{CheckStatus::Incompatible, {with_req(1, 1, Strict), with_req(1, 1, Loose)}, {}}, 1, 0, ""},
        {"beyond max_findings not counted",
         CheckOutcome{CheckStatus::Incompatible,
                      {with_req(1, 1, Loose), with_req(1, 2, Loose), with_req(1, 3, Loose), with_req(1, 4, Strict),
                       with_req(1, 5, Strict)},
                      {}},
         1, 3, "", 4},
        {"failed", CheckOutcome{CheckStatus::Failed, {failed_finding}, "cannot open /a: no such file"}, 0, 0,
         "cannot open /a: no such file"},
        {"failed with findings that name requirements",
         CheckOutcome{CheckStatus::Failed, {with_req(1, 1, Strict), with_req(1, 2, Loose)}, "broken"}, 0, 0,
         "broken"},
        {"a reason beside a status other than failed is not shown",
         CheckOutcome{CheckStatus::Incompatible, {with_req(1, 1, Strict)}, "stray"}, 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new store per case, because max_findings is fixed when the store is made and index 5
        // is used again each time.
        OperationStore store(StoreLimits{16, c.max_findings});
        ASSERT_EQ(store_add(store, 5, "/a", 1), 0u);
        CheckJob job;
        ASSERT_TRUE(store_take_check(store, false, &job));
        ASSERT_TRUE(store_publish(store, job, c.outcome).published);
        const SummaryRow row = summary_of(store, 5);
        EXPECT_EQ(row.status, static_cast<int32_t>(c.outcome.status));
        EXPECT_EQ(row.strict_count, c.strict);
        EXPECT_EQ(row.loose_count, c.loose);
        EXPECT_EQ(row.failure, c.reason);
    }
}

TEST(OperationStoreSummary, TimesAreThoseOfTheAddAndOfTheOutcome) {
    OperationStore store(StoreLimits{});
    // The clock is read on both sides of the add, so the start time can be checked against a range
    // without knowing its exact value. The finish time is checked in the same way further down.
    const int64_t before = store_now_ms();
    ASSERT_EQ(store_add(store, 5, "/a", 1), 0u);
    const int64_t added = store_now_ms();
    SummaryRow row = summary_of(store, 5);
    EXPECT_GE(row.started_ms, before);
    EXPECT_LE(row.started_ms, added);
    EXPECT_EQ(row.finished_ms, 0) << "in progress";
    EXPECT_EQ(row.status, static_cast<int32_t>(CheckStatus::InProgress));
    EXPECT_EQ(row.strict_count + row.loose_count, 0u);

    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));
    ASSERT_TRUE(store_publish(store, job, incompatible({with_req(1, 1, CapRequirement::Strict)})).published);
    const int64_t published = store_now_ms();
    const SummaryRow done = summary_of(store, 5);
    EXPECT_EQ(done.started_ms, row.started_ms) << "the outcome keeps the start time";
    EXPECT_GE(done.finished_ms, added);
    EXPECT_LE(done.finished_ms, published);
    EXPECT_EQ(done.strict_count, 1u);
}

// GET and GETNEXT find summaries exactly as operations are found.
TEST(OperationStoreSummary, ExactAndNextFollowTheOperations) {
    OperationStore store(StoreLimits{});
    // Added in falling order, so answers in rising order cannot come from the order of adding.
    // 0xffffffff is the largest index there is: read-next from it must find nothing and not wrap
    // round to 1.
    for (uint32_t index : {0xffffffffu, 5u, 1u}) ASSERT_EQ(store_add(store, index, "/a", 1), 0u);
    // An exact read of 2 must fail and not slide on to 5, and an exact read of 0 finds nothing,
    // while read-next from 0 is how a walk begins.
    struct Case {
        uint32_t asked;
        bool next;
        uint32_t found;  // 0: not found
    } cases[] = {
        {0, false, 0}, {1, false, 1}, {2, false, 0}, {0xffffffffu, false, 0xffffffffu},
        {0, true, 1},  {1, true, 5},  {5, true, 0xffffffffu}, {0xffffffffu, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + (c.next ? " next" : " exact"));
        SummaryRow row;
        const uint32_t result = store_find_summary(store, c.asked, c.next, &row);
        if (c.found == 0) {
            EXPECT_EQ(result, static_cast<uint32_t>(IMGCHKD_ERR_NOT_FOUND));
            continue;
        }
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(row.index, c.found);
    }
    ASSERT_EQ(store_delete(store, 5), 0u);
    SummaryRow row;
    ASSERT_EQ(store_find_summary(store, 1, true, &row), 0u);
    EXPECT_EQ(row.index, 0xffffffffu) << "a deleted operation has no summary";
}

// ---------------------------------------------------------------- ageing

TEST(OperationStoreAgeing, FinishedOperationsAgeOutAndInProgressOnesStay) {
    StoreLimits limits;
    limits.max_operations = 3;
    limits.max_finished_age_s = 10;
    OperationStore store(limits);
    const size_t empty = store_held_bytes(store);
    for (uint32_t index : {1u, 2u, 3u}) ASSERT_EQ(store_add(store, index, "/i", 1), 0u);
    CheckJob job;
    // The two checks taken are those of operations 1 and 2, the oldest. Operation 3 stays queued
    // and therefore in progress.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(store_take_check(store, false, &job));
        ASSERT_TRUE(store_publish(store, job, incompatible({finding(1, 1, "a")})).published);
    }
    // Finished operations still count towards max_operations, so the store is full with only one
    // check left to do.
    EXPECT_EQ(store_add(store, 4, "/i", 1), static_cast<uint32_t>(IMGCHKD_ERR_FULL));

    // Taken after both publishes, so neither finished later than this. At now + 11000 both are at
    // least 11 s old; at now + 9000 they are under 10 s as long as publishing took less than a
    // second.
    const int64_t now = store_now_ms();
    EXPECT_TRUE(store_expire(store, now + 9000).empty()) << "not yet 10 s old";
    EXPECT_EQ(store_expire(store, now + 11000), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(store_operation_count(store), 1u) << "operation 3 is still in progress";
    EXPECT_EQ(store_add(store, 4, "/i", 1), 0u) << "ageing makes room under max_operations";
    // Deleting the remaining two must bring the store back to its empty size, which shows that
    // ageing gave back the bytes of operations 1 and 2.
    ASSERT_EQ(store_delete(store, 3), 0u);
    ASSERT_EQ(store_delete(store, 4), 0u);
    EXPECT_EQ(store_held_bytes(store), empty);
    EXPECT_TRUE(store_expire(store, now + 1000000).empty());
}

TEST(OperationStoreAgeing, AWaitingWorkerIsWokenWhenAnOperationIsDue) {
    StoreLimits limits;
    limits.max_finished_age_s = 1;
    OperationStore store(limits);
    ASSERT_EQ(store_add(store, 5, "/i", 1), 0u);
    CheckJob job;
    // A queued check is reported as Check and fills in the job. Nothing is queued afterwards, so
    // the next wait can only end through the age limit.
    ASSERT_EQ(store_wait_for_work(store, &job), WorkerWake::Check);
    ASSERT_TRUE(store_publish(store, job, incompatible({})).published);
    // No add or stop follows, so the wait has to end by itself about a second after the publish.
    // The thread writes to the job of this test, which is left alone here until get() returns.
    auto waiter = std::async(std::launch::async, [&] { return store_wait_for_work(store, &job); });
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WorkerWake::Expiry);
    // Waking only reports that something is due; the operation is removed by this call.
    EXPECT_EQ(store_expire(store, store_now_ms()), (std::vector<uint32_t>{5}));
    store_stop(store);
    EXPECT_EQ(store_wait_for_work(store, &job), WorkerWake::Stop);
}

// ---------------------------------------------------------------- the journal

// Records what the store asks, and refuses when told to.
struct FakeJournal : OperationJournal {
    // The call is noted before accept is looked at, so calls also lists the changes that were
    // refused. Tests use this to tell a change the journal refused from one that never reached it.
    bool record_add(uint32_t index, uint64_t, std::string_view, int32_t, int64_t started) override {
        calls.push_back("add " + std::to_string(index));
        started_ms.push_back(started);
        return accept;
    }
    bool record_outcome(uint32_t index, const JournalOutcome &o) override {
        // Reads findings without a null check, so the store has to pass a vector even for an
        // outcome that has none.
        calls.push_back("outcome " + std::to_string(index) + " " + std::to_string(o.findings->size()));
        return accept;
    }
    bool record_delete(const std::vector<uint32_t> &indexes) override {
        // One entry per call with all its indexes, such as "delete 1 2", so a joint delete can be
        // told from two single ones.
        std::string call = "delete";
        for (uint32_t i : indexes) call += " " + std::to_string(i);
        calls.push_back(call);
        return accept;
    }
    bool accept = true;
    std::vector<std::string> calls;
    std::vector<int64_t> started_ms;  // of every record_add
};

TEST(OperationStoreJournal, ChangesAreRecordedFirstAndRefusedWhenTheJournalFails) {
    OperationStore store(StoreLimits{});
    FakeJournal journal;
    store.journal = &journal;
    ASSERT_EQ(store_add(store, 1, "/a", 1), 0u);
    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));

    // From here on the journal refuses. An add or a delete must then change nothing, while an
    // outcome is still published.
    journal.accept = false;
    EXPECT_EQ(store_add(store, 2, "/b", 1), static_cast<uint32_t>(IMGCHKD_ERR_INTERNAL));
    EXPECT_EQ(store_operation_count(store), 1u) << "an ADD the journal did not record is not held";
    EXPECT_FALSE(store_take_check(store, false, &job)) << "and its check is not queued";
    // The job is written out by hand because the failed take above was given the same job
    // variable. Generation 1 is that of the first add in a new store; with another number the
    // outcome would be refused as out of date.
    EXPECT_TRUE(store_publish(store, CheckJob{1, 1, "/a"}, incompatible({finding(1, 1), finding(1, 2)})).published)
        << "an outcome is published even when it could not be recorded";
    EXPECT_EQ(store_delete(store, 1), static_cast<uint32_t>(IMGCHKD_ERR_INTERNAL));
    EXPECT_EQ(status_of(store, 1), static_cast<int32_t>(CheckStatus::Incompatible));

    journal.accept = true;
    EXPECT_EQ(store_delete(store, 1), 0u);
    // The operation is gone, so this ends before the journal is asked. That is why the list below
    // has two "delete 1" entries, one refused and one accepted, and not three.
    EXPECT_EQ(store_delete(store, 1), static_cast<uint32_t>(IMGCHKD_ERR_NOT_FOUND));
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"add 1", "add 2", "outcome 1 2", "delete 1", "delete 1"}));
}

// What the journal records as the start time is what the summary shows, so
// that it reads the same after a restart.
TEST(OperationStoreJournal, TheStartTimeRecordedIsTheOneHeld) {
    OperationStore store(StoreLimits{});
    FakeJournal journal;
    store.journal = &journal;
    ASSERT_EQ(store_add(store, 1, "/a", 1), 0u);
    ASSERT_EQ(journal.started_ms.size(), 1u);
    SummaryRow row;
    // The summary is compared with the value the journal was given. Reading the clock once for the
    // journal and again for the store could give two different times.
    ASSERT_EQ(store_find_summary(store, 1, false, &row), 0u);
    EXPECT_GT(row.started_ms, 0);
    EXPECT_EQ(row.started_ms, journal.started_ms[0]);
}

TEST(OperationStoreJournal, LoadRestoresFinishedOperationsAndQueuesTheOthersInOrder) {
    OperationStore store(StoreLimits{});
    std::vector<LoadedOperation> loaded(3);
    // The operations are listed as 8, 3, 5 with generations 12, 10 and 11. The two still in
    // progress must be queued as 5 and then 8, so the queue cannot simply follow the vector.
    loaded[0] = LoadedOperation{8, 12, 1, "/late", 1, 0, "", {}};
    loaded[1] = LoadedOperation{3, 10, 3, "/done", 1, 5000, "", {{7, 2, "ospf", "bfd", 2, 1}, {7, 1, "ospf", "te", 1, 1}}};
    loaded[2] = LoadedOperation{5, 11, 1, "/early", 1, 0, "", {}};
    // The result is the number of checks queued again, here 5 and 8; operation 3 is finished and
    // does not count.
    EXPECT_EQ(store_load(store, loaded), 2u);
    EXPECT_EQ(status_of(store, 3), static_cast<int32_t>(CheckStatus::Incompatible));
    EXPECT_EQ(findings_of(store, 3), 2u);
    ResultRow row;
    ASSERT_EQ(store_find_result(store, ResultKey{3, 0, 0}, true, &row), 0u);
    // The findings were loaded with capability 2 before 1, so loading has to sort them for
    // read-next to work.
    EXPECT_EQ(row.key.cap_index, 1u) << "findings in key order";
    EXPECT_EQ(row.text.descr, "Image lacks capability te of ospf");
    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));
    EXPECT_EQ(job.index, 5u);
    ASSERT_TRUE(store_take_check(store, false, &job));
    EXPECT_EQ(job.index, 8u);
    EXPECT_EQ(job.image_path, "/late");
    ASSERT_EQ(store_add(store, 9, "/new", 1), 0u);
    ASSERT_TRUE(store_take_check(store, false, &job));
    // A new generation that repeated a loaded one could let an old outcome pass as current.
    EXPECT_GT(job.generation, 12u) << "generations go on from the loaded ones";
    // Exactly one day after the recorded finish time of 5000, operation 3 is due under the default
    // limits. Operations 5, 8 and 9 have not finished and stay.
    EXPECT_EQ(store_expire(store, 5000 + 86400 * 1000), (std::vector<uint32_t>{3})) << "its age is kept";
}

// Read back, an operation has the times it was recorded with and its
// findings counted anew; 0 stays 0 (a start time not known).
TEST(OperationStoreJournal, LoadKeepsTimesAndCountsTheFindings) {
    OperationStore store(StoreLimits{});
    std::vector<LoadedOperation> loaded(4);
    // Requirements 1, 2 and 1 must give two strict and one loose. The counts are not part of the
    // loaded data, so the store has to work them out from the findings.
    loaded[0] = LoadedOperation{3, 10, 3, "/done", 1, 5000, "",
                                {{7, 1, "ospf", "te", 1, 1}, {7, 2, "ospf", "bfd", 2, 1}, {8, 1, "isis", "sr", 1, 2}},
                                4000};
    // A failed operation whose start time is 0, as for rows from before start times were kept. Its
    // one finding has requirement 3, which counts as neither strict nor loose.
    loaded[1] = LoadedOperation{4, 11, 4, "/bad", 1, 6000, "cannot open /bad", {{1, 1, "imagecheckd", "image", 3, 3}}, 0};
    loaded[2] = LoadedOperation{5, 12, 1, "/running", 1, 0, "", {}, 5500};
    loaded[3] = LoadedOperation{6, 13, 2, "/fine", 1, 7000, "", {}, 6500};
    store_load(store, loaded);
    struct Want {
        uint32_t index;
        int64_t started, finished;
        uint32_t strict, loose;
        const char *reason;
    } wants[] = {
        {3, 4000, 5000, 2, 1, ""},
        {4, 0, 6000, 0, 0, "cannot open /bad"},
        {5, 5500, 0, 0, 0, ""},
        {6, 6500, 7000, 0, 0, ""},
    };
    for (const auto &w : wants) {
        SCOPED_TRACE(w.index);
        const SummaryRow row = summary_of(store, w.index);
        EXPECT_EQ(row.started_ms, w.started);
        EXPECT_EQ(row.finished_ms, w.finished);
        EXPECT_EQ(row.strict_count, w.strict);
        EXPECT_EQ(row.loose_count, w.loose);
        EXPECT_EQ(row.failure, w.reason);
    }
}

// A change is committed only before its caller's deadline, checked once more
// after the wait for another writer's journal write: an ADD or DELETE whose
// deadline passed meanwhile is refused, with nothing written and nothing
// changed. No deadline (0) is never late.
TEST(OperationStoreJournal, AChangeIsCommittedOnlyBeforeItsCallersDeadline) {
    OperationStore store(StoreLimits{});
    FakeJournal journal;
    store.journal = &journal;
    // Deadlines are points on the store's monotonic clock in nanoseconds, so this one has just
    // passed and the next lies 60 s ahead.
    const uint64_t past = store_monotonic_ns() - 1;
    const uint64_t ahead = store_monotonic_ns() + 60'000'000'000ull;
    EXPECT_EQ(store_add(store, 1, "/a", 1, past), static_cast<uint32_t>(IMGCHKD_ERR_LATE));
    EXPECT_EQ(store_operation_count(store), 0u);
    ASSERT_EQ(store_add(store, 1, "/a", 1, ahead), 0u);
    ASSERT_EQ(store_add(store, 2, "/b", 1, 0), 0u);
    EXPECT_EQ(store_delete(store, 1, past), static_cast<uint32_t>(IMGCHKD_ERR_LATE));
    EXPECT_EQ(status_of(store, 1), static_cast<int32_t>(CheckStatus::InProgress));
    // The two late calls are missing from the list, so the deadline is checked before the journal
    // is asked to write.
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"add 1", "add 2"}));

    // a writer that waited for a slow journal write finds its deadline gone
    struct SlowJournal : FakeJournal {
        // The test holds this lock to keep a writer inside record_add for as long as it needs.
        std::mutex gate;
        bool record_add(uint32_t index, uint64_t generation, std::string_view name, int32_t status,
                        int64_t started) override {
            std::lock_guard wait(gate);
            return FakeJournal::record_add(index, generation, name, status, started);
        }
    } slow;
    store.journal = &slow;
    // Taken before the writer starts; otherwise its journal write could finish before the second
    // change begins.
    std::unique_lock held(slow.gate);
    uint32_t first = 0;
    std::thread writer([&] { first = store_add(store, 3, "/c", 1, ahead); });
    while (true) {  // until the writer is inside the journal, holding change_mutex
        // Failing to get the lock is the sign that the writer has it. When the probe succeeds, the
        // writer has not got that far, so the lock is given back at once to let it through.
        std::unique_lock probe(store.change_mutex, std::try_to_lock);
        if (!probe.owns_lock()) break;
        probe.unlock();
        std::this_thread::yield();
    }
    uint32_t second = 0;
    // The deadline is 1 ms away while the writer is held up for at least 20 ms, so it has passed
    // by the time this delete can get change_mutex. Checking only on entry would let the delete
    // through.
    std::thread late([&] { second = store_delete(store, 2, store_monotonic_ns() + 1'000'000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the second one's deadline
    held.unlock();
    // Both threads are joined before first and second are read, since they write those plain
    // variables.
    writer.join();
    late.join();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, static_cast<uint32_t>(IMGCHKD_ERR_LATE));
    EXPECT_EQ(status_of(store, 2), static_cast<int32_t>(CheckStatus::InProgress));
    // Only the add reached the journal. The delete was refused after its wait, so nothing was
    // written for it and operation 2 is still held.
    EXPECT_EQ(slow.calls, (std::vector<std::string>{"add 3"}));
}

// The service refuses an ADD of an index it holds, also one it read back
// from its journal at start: an accepted ADD always made the operation, so
// a DELETE that withdraws it removes only what that ADD made.
TEST(OperationStoreJournal, AnAddOfAHeldIndexIsRefusedAlsoAfterALoad) {
    OperationStore store(StoreLimits{});
    std::vector<LoadedOperation> loaded(2);
    // One operation still in progress and one finished, so the refusal is tested for both. Only
    // operation 4 is queued again, hence the result of 1 from the load.
    loaded[0] = LoadedOperation{4, 7, 1, "/running", 1, 0, "", {}};
    loaded[1] = LoadedOperation{6, 8, 2, "/done", 1, 5000, "", {}};
    ASSERT_EQ(store_load(store, loaded), 1u);
    FakeJournal journal;
    // Set after the load, so the list starts empty and any entry would come from one of the adds
    // below.
    store.journal = &journal;
    for (uint32_t index : {4u, 6u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(store_add(store, index, "/other", 1), static_cast<uint32_t>(IMGCHKD_ERR_EXISTS));
    }
    EXPECT_TRUE(journal.calls.empty());
    EXPECT_EQ(status_of(store, 6), static_cast<int32_t>(CheckStatus::Compatible));
    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));
    // The path is the loaded one, so the refused add did not replace the image of the check that
    // was waiting.
    EXPECT_EQ(job.image_path, "/running");
    EXPECT_FALSE(store_take_check(store, false, &job)) << "a refused ADD queues nothing";
}

}  // namespace
}  // namespace imagecheckd
