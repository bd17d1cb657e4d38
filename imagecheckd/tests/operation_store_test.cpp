// The store's rules for checks: queue order, generations, publishing in one
// step, the findings bound, and stopping.
#include "operation_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "imagecheckd_result.h"

namespace imagecheckd {
namespace {

Finding finding(uint32_t feature, uint32_t cap, std::string text = "") {
    Finding f;
    f.feature_index = feature;
    f.cap_index = cap;
    f.cap_text = std::move(text);
    return f;
}

CheckOutcome incompatible(std::vector<Finding> findings) {
    return CheckOutcome{CheckStatus::Incompatible, std::move(findings)};
}

int32_t status_of(OperationStore &store, uint32_t index) {
    OperationRow row;
    EXPECT_EQ(store_find_operation(store, index, false, &row), 0u);
    return row.status;
}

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
    EXPECT_FALSE(store_publish(store, running, incompatible({finding(1, 1)})));
    ASSERT_EQ(store_add(store, 4, "/new", 1), 0u);
    EXPECT_FALSE(store_publish(store, running, incompatible({finding(1, 1)})));
    EXPECT_EQ(status_of(store, 4), static_cast<int32_t>(CheckStatus::InProgress));
    EXPECT_EQ(findings_of(store, 4), 0u);

    CheckJob fresh;
    ASSERT_TRUE(store_take_check(store, false, &fresh));
    EXPECT_EQ(fresh.image_path, "/new");
    EXPECT_NE(fresh.generation, running.generation);
    EXPECT_TRUE(store_publish(store, fresh, CheckOutcome{CheckStatus::Compatible, {}}));
    EXPECT_EQ(status_of(store, 4), static_cast<int32_t>(CheckStatus::Compatible));
}

TEST(OperationStoreChecks, FindingsAreSortedDeduplicatedAndBounded) {
    OperationStore store(StoreLimits{16, 3});
    ASSERT_EQ(store_add(store, 2, "/a", 1), 0u);
    CheckJob job;
    ASSERT_TRUE(store_take_check(store, false, &job));
    ASSERT_TRUE(store_publish(store, job,
                              incompatible({finding(5, 1), finding(1, 2, "first"), finding(1, 2, "second"),
                                            finding(9, 9), finding(1, 1)})));
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    ResultRow row;
    ResultKey at{0, 0, 0};
    while (store_find_result(store, at, true, &row) == 0 && keys.size() < 10) {
        keys.emplace_back(row.key.feature_index, row.key.cap_index);
        if (row.key.feature_index == 1 && row.key.cap_index == 2) {
            EXPECT_EQ(row.finding.cap_text, "first");
        }
        at = row.key;
    }
    EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {5, 1}}));
}

TEST(OperationStoreChecks, StopWakesAWaitingWorker) {
    OperationStore store(StoreLimits{});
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
    for (int round = 0; round < 2000 && !done; ++round) {
        const uint32_t index = 1 + static_cast<uint32_t>(round) % kOperations;
        // A walk that found a first row began after the publish, and
        // nothing changes the rows after it; so it sees all or none.
        const size_t rows = findings_of(store, index);
        if (rows != 0 && rows != kFindings) ++torn;
    }
    publisher.join();
    EXPECT_EQ(torn, 0);
    for (uint32_t i = 1; i <= kOperations; ++i) {
        EXPECT_EQ(status_of(store, i), static_cast<int32_t>(CheckStatus::Incompatible));
    }
}

}  // namespace
}  // namespace imagecheckd
