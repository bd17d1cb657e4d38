// Completions: which checks the agent follows (activations that stand, not
// destroyed, not withdrawn), the one alarm that follows them, what each run
// asks and what each answer does, and the notification of a check that
// ended, as the agent receives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmi_channel.h"
#include "fake_platform.h"
#include "image_check_completions.h"
#include "image_check_mib.h"
#include "image_check_trace.h"
#include "image_check_withdrawals.h"
#include "imagecheckd_result.h"
#include "observed_output.h"

namespace {

using fake::observe;
using fake::TraceLine;

constexpr uint32_t E = IMGCHK_DBG_ERROR;
constexpr uint32_t T = IMGCHK_DBG_TRACE;

// 2026-12-25 12:00:00.123 UTC.
constexpr uint64_t kEndMs = 1798200000123ull;
const std::vector<uint8_t> kEndDateAndTime = {0x07, 0xEA, 12, 25, 12, 0, 0, 1, '+', 0, 0};

std::vector<uint64_t> reg_oid(std::vector<uint64_t> tail) {
    std::vector<uint64_t> name = {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990};
    name.insert(name.end(), tail.begin(), tail.end());
    return name;
}

std::vector<oid> entry_status_oid(uint32_t index) {
    return {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, 1, 1, 4, index};
}

std::vector<uint8_t> as_long(long value) {
    std::vector<uint8_t> bytes(sizeof(long));
    std::memcpy(bytes.data(), &value, sizeof(long));
    return bytes;
}

// One SET of the RowStatus of `index` to `row_status`, through the phases
// in the agent's order, with `second` (when set) as a second variable of the
// same request that fails in ACTION. `add_result` answers the ADD or DELETE.
int set_row_status(uint32_t index, long row_status, int add_result, bool second_fails = false) {
    fake::state().replies.push_back({add_result, false, {}});
    if (second_fails) fake::state().replies.push_back({0, false, {}});  // UNDO's withdrawal
    std::vector<uint8_t> value = as_long(row_status);
    std::vector<oid> name = entry_status_oid(index);
    u_char service_row[sizeof(ImageCheckOpEntry)];
    u_char *known = row_status == IMGCHK_ROW_DESTROY ? service_row : nullptr;
    auto call = [&](int phase) {
        return set_vorlanImageCheckEntryStatus(phase, value.data(), ASN_INTEGER, value.size(), known, name.data(),
                                               name.size());
    };
    int result = SNMP_ERR_NOERROR;
    observe([&] {
        result = call(RESERVE1);
        if (result == SNMP_ERR_NOERROR) result = call(RESERVE2);
        if (result != SNMP_ERR_NOERROR) {
            call(FREE);
            return;
        }
        result = call(ACTION);
        if (result == SNMP_ERR_NOERROR && second_fails) result = SNMP_ERR_GENERR;
        call(result == SNMP_ERR_NOERROR ? COMMIT : UNDO);
    });
    fake::state().replies.clear();
    return result;
}

// A summary reply of the service, in network order.
fake::Reply summary_reply(uint32_t index, int32_t status, uint32_t strict, uint32_t loose, uint64_t ended_ms) {
    ImgChkSummaryEntry record;
    std::memset(&record, 0, sizeof(record));
    record.index = htonl(index);
    record.status = static_cast<int32_t>(htonl(static_cast<uint32_t>(status)));
    record.startedMsHigh = htonl(static_cast<uint32_t>((kEndMs - 40) >> 32));
    record.startedMsLow = htonl(static_cast<uint32_t>(kEndMs - 40));
    record.endedMsHigh = htonl(static_cast<uint32_t>(ended_ms >> 32));
    record.endedMsLow = htonl(static_cast<uint32_t>(ended_ms));
    record.strictCount = htonl(strict);
    record.looseCount = htonl(loose);
    if (status == 4) std::strcpy(record.reason, "no such image");
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    return {0, true, std::vector<uint8_t>(bytes, bytes + sizeof(record))};
}

fake::Reply refusal(int result) {
    return {result, false, {}};
}

// The indexes each summary request of the last run asked for.
std::vector<uint32_t> asked_indexes() {
    std::vector<uint32_t> indexes;
    for (const fake::Request &r : fake::state().requests) {
        EXPECT_EQ(r.opcode, static_cast<uint32_t>(MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY));
        EXPECT_EQ(r.msg_type, static_cast<uint32_t>(IMGCHK_MSG_GET));
        EXPECT_EQ(r.payload.size(), sizeof(ImgChkSummaryEntry));
        EXPECT_TRUE(r.reply_wanted && r.reply_slot_was_null);
        uint32_t wire_index;
        std::memcpy(&wire_index, r.payload.data(), sizeof(wire_index));
        indexes.push_back(ntohl(wire_index));
    }
    return indexes;
}

// Runs the armed alarms once with `answers` for the channel; returns the
// indexes asked.
std::vector<uint32_t> tick(std::vector<fake::Reply> answers) {
    fake::state().requests.clear();
    for (auto &answer : answers) fake::state().replies.push_back(answer);
    observe([] { fake::fire_alarms(); });
    fake::state().replies.clear();
    return asked_indexes();
}

// Gives the memory of `records` back (clear() keeps it).
template <typename Records>
void release(Records &records) {
    Records().swap(records);
}

long count_calls(const char *name) {
    return std::count(fake::state().calls.begin(), fake::state().calls.end(), name);
}

class CompletionsTest : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        image_check_completions_release();
        image_check_withdrawals_release();
        observe([] { image_check_op_store_release(); });
        fake::state().calls.clear();
    }
    void TearDown() override {
        image_check_completions_release();
        image_check_withdrawals_release();
        observe([] { image_check_op_store_release(); });
        EXPECT_EQ(fake::state().live_varbinds, 0) << "every variable list is freed";
        EXPECT_EQ(fake::live_reply_buffers(), 0) << "every reply buffer is released";
    }
};

// An activation that stands is followed; one refused, or taken back by its
// SET's UNDO, and a createAndWait are not. One alarm serves every followed
// check; a destroy through the agent stops following its check, and the last
// one cancels the alarm.
TEST_F(CompletionsTest, ActivationsThatStandAreFollowedUntilDestroyed) {
    EXPECT_EQ(set_row_status(10, IMGCHK_ROW_CREATE_AND_GO, IMGCHKD_ERR_FULL), SNMP_ERR_GENERR);
    EXPECT_EQ(set_row_status(11, IMGCHK_ROW_CREATE_AND_GO, 0, /*second_fails=*/true), SNMP_ERR_GENERR);
    EXPECT_EQ(set_row_status(12, IMGCHK_ROW_CREATE_AND_WAIT, 0), SNMP_ERR_NOERROR);
    EXPECT_EQ(image_check_followed(), 0u);
    EXPECT_TRUE(fake::state().alarms.empty());

    EXPECT_EQ(set_row_status(12, IMGCHK_ROW_ACTIVE, 0), SNMP_ERR_NOERROR);
    EXPECT_EQ(set_row_status(13, IMGCHK_ROW_CREATE_AND_GO, 0), SNMP_ERR_NOERROR);
    EXPECT_EQ(image_check_followed(), 2u);
    EXPECT_EQ(count_calls("snmp_alarm_register_hr"), 1);
    ASSERT_EQ(fake::state().alarm_intervals_ms.size(), 1u);
    EXPECT_EQ(fake::state().alarm_intervals_ms[0].first, 1000);
    EXPECT_EQ(fake::state().alarm_intervals_ms[0].second, static_cast<unsigned>(SA_REPEAT));

    EXPECT_EQ(set_row_status(12, IMGCHK_ROW_DESTROY, 0), SNMP_ERR_NOERROR);
    EXPECT_EQ(image_check_followed(), 1u);
    EXPECT_EQ(fake::state().alarms.size(), 1u);
    EXPECT_EQ(tick({summary_reply(13, 1, 0, 0, 0)}), std::vector<uint32_t>{13}) << "12 is no longer asked";
    EXPECT_EQ(set_row_status(13, IMGCHK_ROW_DESTROY, 0), SNMP_ERR_NOERROR);
    EXPECT_EQ(image_check_followed(), 0u);
    EXPECT_TRUE(fake::state().alarms.empty());
    EXPECT_EQ(count_calls("snmp_alarm_unregister"), 1);
    EXPECT_TRUE(fake::state().notifications.empty());
}

// What each answer to a run's question does: a final status sends one
// notification and ends the following, in progress and failures keep it,
// the service's "no such operation" ends it silently.
TEST_F(CompletionsTest, EachAnswerToARunsQuestion) {
    struct Case {
        const char *what;
        fake::Reply answer;
        bool notified;
        bool still_followed;
    };
    fake::Reply short_reply = summary_reply(20, 2, 0, 0, kEndMs);
    short_reply.bytes.resize(272);
    const Case cases[] = {
        {"in progress", summary_reply(20, 1, 0, 0, 0), false, true},
        {"compatible", summary_reply(20, 2, 0, 0, kEndMs), true, false},
        {"incompatible", summary_reply(20, 3, 1, 2, kEndMs), true, false},
        {"failed", summary_reply(20, 4, 0, 0, kEndMs), true, false},
        {"not held by the service", refusal(IMGCHKD_ERR_NOT_FOUND), false, false},
        {"refused by the service", refusal(IMGCHKD_ERR_INTERNAL), false, true},
        {"timeout", refusal(CMI_ERR_TIMEOUT), false, true},
        {"nothing listening", refusal(CMI_ERR_NO_SERVICE), false, true},
        {"reply of the wrong length", short_reply, false, true},
        {"reply of another index", summary_reply(21, 2, 0, 0, kEndMs), false, true},
        {"a status that is none", summary_reply(20, 5, 0, 0, kEndMs), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image_check_completions_release();
        fake::reset();
        observe([] { image_check_follow(20); });
        EXPECT_EQ(tick({c.answer}), std::vector<uint32_t>{20});
        EXPECT_EQ(fake::state().notifications.size(), c.notified ? 1u : 0u);
        EXPECT_EQ(image_check_followed(), c.still_followed ? 1u : 0u);
        EXPECT_EQ(fake::state().alarms.size(), c.still_followed ? 1u : 0u);
        EXPECT_EQ(fake::live_reply_buffers(), 0);
        if (!c.still_followed) {
            EXPECT_TRUE(tick({}).empty()) << "nothing is asked once nothing is followed";
            EXPECT_EQ(fake::state().notifications.size(), c.notified ? 1u : 0u) << "one notification per check";
        }
    }
}

// The notification as the agent gets it: snmpTrapOID.0 first, then the
// status, the two counts and the end time of the check, each the instance of
// the check's index.
TEST_F(CompletionsTest, TheNotificationCarriesStatusCountsAndEndTime) {
    observe([] { image_check_follow(0x80000007u); });
    tick({summary_reply(0x80000007u, 3, 4, 9, kEndMs)});
    ASSERT_EQ(fake::state().notifications.size(), 1u);
    const std::vector<fake::Varbind> &vars = fake::state().notifications[0];
    ASSERT_EQ(vars.size(), 5u);
    EXPECT_EQ(vars[0].oid, (std::vector<uint64_t>{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}));
    EXPECT_EQ(vars[0].type, ASN_OBJECT_ID);
    EXPECT_EQ(vars[0].objid, reg_oid({0, 1}));
    struct Expected {
        std::vector<uint64_t> oid;
        uint8_t type;
        long integer;
    };
    const Expected integers[] = {
        {reg_oid({1, 1, 1, 1, 3, 0x80000007u}), ASN_INTEGER, 3},
        {reg_oid({1, 1, 3, 1, 3, 0x80000007u}), ASN_GAUGE, 4},
        {reg_oid({1, 1, 3, 1, 4, 0x80000007u}), ASN_GAUGE, 9},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vars[i + 1].oid, integers[i].oid);
        EXPECT_EQ(vars[i + 1].type, integers[i].type);
        EXPECT_EQ(vars[i + 1].integer, integers[i].integer);
    }
    EXPECT_EQ(vars[4].oid, reg_oid({1, 1, 3, 1, 2, 0x80000007u}));
    EXPECT_EQ(vars[4].type, ASN_OCTET_STR);
    EXPECT_EQ(vars[4].value, kEndDateAndTime);
}

// A variable list that cannot be built sends nothing and keeps the check
// followed, so the next run tries again; the list is freed either way.
TEST_F(CompletionsTest, ANotificationWithoutMemoryIsTriedAgain) {
    observe([] { image_check_follow(30); });
    fake::state().varbind_refused = true;
    tick({summary_reply(30, 2, 0, 0, kEndMs)});
    EXPECT_TRUE(fake::state().notifications.empty());
    EXPECT_EQ(image_check_followed(), 1u);
    EXPECT_EQ(fake::state().live_varbinds, 0);
    fake::state().varbind_refused = false;
    tick({summary_reply(30, 2, 0, 0, kEndMs)});
    EXPECT_EQ(fake::state().notifications.size(), 1u);
    EXPECT_EQ(image_check_followed(), 0u);
}

// A run asks each followed check once, oldest first. It ends at the first
// question the service did not answer: the rest wait for the next run, in
// their order. Answers the service gave go on to the next check.
TEST_F(CompletionsTest, ARunStopsAtTheFirstQuestionNotAnswered) {
    observe([] {
        for (uint32_t index : {1u, 2u, 3u, 4u}) image_check_follow(index);
        image_check_follow(2);  // followed once
    });
    EXPECT_EQ(image_check_followed(), 4u);
    EXPECT_EQ(tick({summary_reply(1, 2, 0, 0, kEndMs), refusal(IMGCHKD_ERR_INTERNAL), refusal(CMI_ERR_UNAVAILABLE)}),
              (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(fake::state().notifications.size(), 1u);
    EXPECT_EQ(image_check_followed(), 3u);
    EXPECT_EQ(tick({summary_reply(2, 1, 0, 0, 0), summary_reply(3, 4, 0, 0, kEndMs), refusal(IMGCHKD_ERR_NOT_FOUND)}),
              (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(fake::state().notifications.size(), 2u);
    EXPECT_EQ(tick({summary_reply(2, 3, 0, 1, kEndMs)}), std::vector<uint32_t>{2});
    EXPECT_EQ(fake::state().notifications.size(), 3u);
    EXPECT_TRUE(fake::state().alarms.empty());
}

// A withdrawal carried out stops following its index.
TEST_F(CompletionsTest, AWithdrawnActivationIsNoLongerFollowed) {
    observe([] {
        image_check_follow(40);
        image_check_withdraw_later(40);
    });
    fake::state().replies.push_back(refusal(0));
    observe([] { image_check_run_withdrawals(); });
    EXPECT_EQ(image_check_followed(), 0u);
    EXPECT_TRUE(fake::state().alarms.empty()) << "neither alarm is left";
}

// At most kMaxFollowedChecks checks are followed: a follow beyond gives the
// oldest up, with one line.
TEST_F(CompletionsTest, TheFollowedChecksAreBounded) {
    fake::Observed seen = observe([] {
        for (uint32_t index = 1; index <= kMaxFollowedChecks + 1; ++index) image_check_follow(index);
    });
    EXPECT_EQ(image_check_followed(), kMaxFollowedChecks);
    const TraceLine given_up{E,
                             "completion of index=1 no longer followed: at most 1024 checks in progress are "
                             "followed; its end sends no notification\n"};
    EXPECT_EQ(std::count(seen.trace.begin(), seen.trace.end(), given_up), 1);
    EXPECT_EQ(count_calls("snmp_alarm_register_hr"), 1);
    std::vector<fake::Reply> in_progress;
    for (uint32_t index = 2; index <= kMaxFollowedChecks + 1; ++index)
        in_progress.push_back(summary_reply(index, 1, 0, 0, 0));
    const std::vector<uint32_t> asked = tick(in_progress);
    ASSERT_EQ(asked.size(), kMaxFollowedChecks);
    EXPECT_EQ(asked.front(), 2u);
    EXPECT_EQ(asked.back(), kMaxFollowedChecks + 1);
    // The fake's records of so many calls are large enough to be mapped
    // blocks of their own, which the count of live reply buffers would take
    // for reply buffers.
    release(fake::state().prints);
    release(fake::state().history);
    release(fake::state().requests);
    release(fake::state().calls);
    release(fake::state().guard_calls);
    release(fake::state().guard_levels_asked);
}

// The settings: read once per load at the first follow; notifications off
// follows nothing, arms nothing and asks nothing; the interval goes to the
// alarm, a value out of bounds leaves the default.
TEST_F(CompletionsTest, TheSettingsAreReadAtTheFirstFollowAfterLoad) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, int64_t>> settings;
        bool follows;
        long interval_ms;
    };
    const Case cases[] = {
        {"defaults", {}, true, 1000},
        {"off", {{"module.notifications.enabled", 0}}, false, 0},
        {"on, 250 ms", {{"module.notifications.enabled", 1}, {"module.notifications.interval_ms", 250}}, true, 250},
        {"interval below its bound", {{"module.notifications.interval_ms", 99}}, true, 1000},
        {"interval above its bound", {{"module.notifications.interval_ms", 60001}}, true, 1000},
        {"enabled out of bounds", {{"module.notifications.enabled", 2}}, true, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        image_check_completions_release();
        fake::reset();
        fake::state().settings = c.settings;
        EXPECT_EQ(set_row_status(50, IMGCHK_ROW_CREATE_AND_GO, 0), SNMP_ERR_NOERROR);
        observe([] { image_check_follow(51); });
        EXPECT_EQ(image_check_followed(), c.follows ? 2u : 0u);
        EXPECT_EQ(std::count(fake::state().settings_asked.begin(), fake::state().settings_asked.end(),
                             "module.notifications.enabled"),
                  1);
        if (c.follows) {
            ASSERT_EQ(fake::state().alarm_intervals_ms.size(), 1u);
            EXPECT_EQ(fake::state().alarm_intervals_ms[0].first, c.interval_ms);
        } else {
            EXPECT_EQ(count_calls("snmp_alarm_register_hr"), 0);
            EXPECT_TRUE(tick({}).empty());
        }
        observe([] { image_check_op_store_release(); });
    }
}

// The unload cancels the alarm and forgets every check; a load after it
// reads the settings anew. An alarm the agent refused is asked for again at
// the next follow.
TEST_F(CompletionsTest, TheUnloadCancelsTheAlarm) {
    fake::state().alarm_refused = true;
    fake::Observed seen = observe([] { image_check_follow(60); });
    EXPECT_EQ(seen.trace, (fake::Trace{{E,
                                        "completions: the agent gave no alarm; checks in progress are followed "
                                        "from the next activation on\n"}}));
    fake::state().alarm_refused = false;
    observe([] { image_check_follow(61); });
    EXPECT_EQ(fake::state().alarms.size(), 1u);
    EXPECT_EQ(image_check_followed(), 2u);

    image_check_completions_release();
    EXPECT_TRUE(fake::state().alarms.empty());
    EXPECT_EQ(image_check_followed(), 0u);
    fake::state().settings = {{"module.notifications.enabled", 0}};
    observe([] { image_check_follow(62); });
    EXPECT_EQ(image_check_followed(), 0u) << "the settings are read again after the unload";
}

// The lines of a run: the question as it travels, then the outcome.
TEST_F(CompletionsTest, TheLinesOfARun) {
    observe([] {
        image_check_follow(70);
        image_check_follow(71);
        image_check_follow(72);
    });
    fake::state().replies = {summary_reply(70, 3, 2, 1, kEndMs), refusal(IMGCHKD_ERR_NOT_FOUND),
                             refusal(IMGCHKD_ERR_INTERNAL)};
    fake::Observed seen = observe([] { fake::fire_alarms(); });
    const auto asked = [](uint32_t index) {
        return TraceLine{T, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY for GET with index=" +
                                std::to_string(static_cast<int32_t>(htonl(index))) + "\n"};
    };
    EXPECT_EQ(seen.trace,
              (fake::Trace{asked(70),
                           {T, "vorlanImageCheckCompleted sent for index=70: status 3, 2 strict, 1 loose\n"},
                           asked(71),
                           {T, "completion of index=71: the service holds no such operation; no notification\n"},
                           asked(72),
                           {E, "completion of index=72: MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY returned ERROR=" +
                                   std::to_string(IMGCHKD_ERR_INTERNAL) +
                                   " with a reply of 0 bytes; asked again at the next run\n"}}));
    EXPECT_TRUE(seen.out.empty() && seen.err.empty());
}

}  // namespace
