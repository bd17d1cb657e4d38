// Ageing bookkeeping of pending rows against a plain model: after every step
// of a long pseudo-random sequence of notes, status changes and removals, the
// waiting rows, their count and the oldest expired one agree with the model,
// and so do the settled rows (activated or destroyed), their count and the
// one noted least recently. The linked lists is where a slip would hide (unlinking the head, the
// tail or a middle record), which a few hand-made cases would not all reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>

#include "image_check_mib.h"
#include "image_check_row_ageing.h"

namespace {

struct ModelRow {
    int32_t entry_status;
    bool waiting;
    uint64_t since;
    uint64_t order;  // waits that started at the same time keep their order
    uint64_t noted;  // order of the last note
};

bool waits(int32_t status) { return status != IMGCHK_ROW_ACTIVE && status != IMGCHK_ROW_CREATE_AND_GO; }
bool settled(int32_t status) { return !waits(status) || status == IMGCHK_ROW_DESTROY; }

std::optional<uint32_t> model_oldest_settled(const std::map<uint32_t, ModelRow> &model) {
    const std::pair<const uint32_t, ModelRow> *oldest = nullptr;
    for (const auto &entry : model) {
        if (!settled(entry.second.entry_status)) continue;
        if (oldest == nullptr || entry.second.noted < oldest->second.noted) oldest = &entry;
    }
    if (oldest == nullptr) return std::nullopt;
    return oldest->first;
}

std::optional<uint32_t> model_oldest_expired(const std::map<uint32_t, ModelRow> &model, uint64_t now,
                                             uint64_t max_age) {
    const std::pair<const uint32_t, ModelRow> *oldest = nullptr;
    for (const auto &entry : model) {
        if (!entry.second.waiting) continue;
        if (oldest == nullptr || entry.second.order < oldest->second.order) oldest = &entry;
    }
    if (oldest == nullptr || now - oldest->second.since < max_age) return std::nullopt;
    return oldest->first;
}

TEST(RowAgeing, AgreesWithAModelOverManySteps) {
    row_ageing_clear();
    std::map<uint32_t, ModelRow> model;
    std::mt19937 random(20261223);
    uint64_t now = 0;
    uint64_t order = 0;
    const int32_t statuses[] = {0, IMGCHK_ROW_ACTIVE, IMGCHK_ROW_NOT_IN_SERVICE, IMGCHK_ROW_CREATE_AND_GO,
                                IMGCHK_ROW_CREATE_AND_WAIT, IMGCHK_ROW_DESTROY};
    constexpr uint64_t kMaxAge = 50;

    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE(step);
        now += random() % 3;  // often the same millisecond
        const uint32_t index = random() % 24;
        if (random() % 4 == 0) {
            row_ageing_forget(index);
            model.erase(index);
        } else {
            const int32_t status = statuses[random() % 6];
            row_ageing_note(index, status, now);
            auto found = model.find(index);
            const uint64_t this_note = order++;
            if (found == model.end()) {
                model[index] = {status, waits(status), now, this_note, this_note};
            } else if (found->second.entry_status != status) {
                found->second = {status, waits(status), now, this_note, this_note};
            } else {
                found->second.noted = this_note;
            }
        }

        uint32_t waiting = 0;
        uint32_t settled_rows = 0;
        for (const auto &entry : model) {
            waiting += entry.second.waiting ? 1 : 0;
            settled_rows += settled(entry.second.entry_status) ? 1 : 0;
        }
        ASSERT_EQ(row_ageing_waiting_count(), waiting);
        ASSERT_EQ(row_ageing_settled_count(), settled_rows);
        uint32_t least_recent = 0;
        const bool any_settled = row_ageing_oldest_settled(&least_recent);
        const std::optional<uint32_t> expected_settled = model_oldest_settled(model);
        ASSERT_EQ(any_settled, expected_settled.has_value());
        if (any_settled) {
            ASSERT_EQ(least_recent, *expected_settled);
        }

        uint32_t expired = 0;
        const bool found = row_ageing_oldest_expired(now, kMaxAge, &expired);
        const std::optional<uint32_t> expected = model_oldest_expired(model, now, kMaxAge);
        ASSERT_EQ(found, expected.has_value());
        if (found) {
            ASSERT_EQ(expired, *expected);
        }

        // now and then drop every expired row, as the store does
        if (random() % 16 == 0) {
            while (row_ageing_oldest_expired(now, kMaxAge, &expired)) {
                row_ageing_forget(expired);
                model.erase(expired);
            }
            ASSERT_FALSE(model_oldest_expired(model, now, kMaxAge).has_value());
        }
    }
    row_ageing_clear();
    EXPECT_EQ(row_ageing_waiting_count(), 0u);
    EXPECT_EQ(row_ageing_settled_count(), 0u);
}

TEST(RowAgeing, AClockBehindTheOldestWaitExpiresNothing) {
    row_ageing_clear();
    row_ageing_note(1, IMGCHK_ROW_CREATE_AND_WAIT, 1000);
    uint32_t index = 0;
    EXPECT_FALSE(row_ageing_oldest_expired(999, 10, &index));
    EXPECT_TRUE(row_ageing_oldest_expired(1010, 10, &index));
    EXPECT_EQ(index, 1u);
    row_ageing_clear();
}

}  // namespace
