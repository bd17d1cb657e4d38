// Completions (image_check_completions.h): the followed indexes in the order
// they were followed, the agent alarm that asks for their summaries, and the
// notification of a check that ended.
#include "image_check_completions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "cmi_channel.h"
#include "image_check_date_and_time.h"
#include "image_check_mib.h"
#include "image_check_platform_options.h"
#include "image_check_request.h"
#include "image_check_trace.h"
#include "image_check_withdrawals.h"
#include "imagecheckd_result.h"

namespace {

// Statuses of vorlanImageCheckStatus that end a check.
constexpr int32_t kCompatible = 2;
// is_final() takes the range from kCompatible to this value, so 3 ends a check as well, while 1
// and 5 do not.
constexpr int32_t kFailed = 4;

// snmpTrapOID.0 (SNMPv2-MIB), the first variable of every notification.
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// Made at the first follow and released by image_check_completions_release(),
// never by a static destructor (the unload routine runs after those at exit).
// (A type of this file's own, so that no instance of the container's code
// leaves the library.)
struct Followed {
    uint32_t index;
    bool operator==(const Followed &) const = default;
};
// Oldest first: new indexes go to the back, and the front is dropped when the list is full. An
// index appears at most once.
std::deque<Followed> *followed = nullptr;
unsigned alarm_registration = 0;  // 0: no alarm armed

// The settings (image_check_setting_keys.cpp), read at the first follow
// after load.
bool settings_read = false;
// This and interval_ms are placeholders until read_settings() has run.
bool enabled = true;
int64_t interval_ms = 0;

// The traces print indexes with %d, so 4294967295 appears as -1.
int32_t as_signed(uint32_t value) {
    return static_cast<int32_t>(value);
}

void read_settings(void) {
    // Later calls keep the first values until image_check_completions_release() clears the flag.
    if (settings_read) return;
    enabled = image_check_setting_int("module.notifications.enabled") != 0;
    interval_ms = image_check_setting_int("module.notifications.interval_ms");
    settings_read = true;
}

void run_alarm(unsigned int, void *) {
    image_check_run_completions();
}

void disarm(void) {
    // May run inside the alarm's own callback, when a run empties the list. Zeroing the
    // registration afterwards lets a later follow arm again.
    if (alarm_registration == 0) return;
    snmp_alarm_unregister(alarm_registration);
    alarm_registration = 0;
}

void arm(void) {
    // Keeps a single repeating alarm however many indexes are followed.
    if (alarm_registration != 0) return;
    struct timeval every;
    every.tv_sec = static_cast<time_t>(interval_ms / 1000);
    // An interval of 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below one
    // million.
    every.tv_usec = static_cast<suseconds_t>((interval_ms % 1000) * 1000);
    alarm_registration = snmp_alarm_register_hr(every, SA_REPEAT, run_alarm, nullptr);
    if (alarm_registration == 0)
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "completions: the agent gave no alarm; checks in progress are followed "
                        "from the next activation on\n");
}

bool is_final(int32_t status) {
    return status >= kCompatible && status <= kFailed;
}

// The column `column` of the summary table (R.1.1.3.1.column) or of the
// operation table (R.1.1.1.1.column), instance `index`, into `name`.
size_t instance_oid(oid *name, oid table, oid column, uint32_t index) {
    // Appends six arcs to the base, so `name` needs room for them, as the buffer in notify() has.
    // Table 3, column 4, index 7 gives R.1.1.3.1.4.7.
    size_t length = 0;
    for (oid arc : image_check_variables_oid) name[length++] = arc;
    const oid rest[] = {1, 1, table, 1, column, index};
    for (oid arc : rest) name[length++] = arc;
    return length;
}

// Sends vorlanImageCheckCompleted for the ended check `summary`. Returns
// whether the notification went to the agent's sinks.
bool notify(const ImgChkSummaryEntry &summary) {
    // The notification's own OID is the base followed by 0 and 1, hence the two extra arcs.
    oid trap_oid[IMGCHK_REG_OID_LEN + 2];
    size_t trap_oid_length = 0;
    for (oid arc : image_check_variables_oid) trap_oid[trap_oid_length++] = arc;
    trap_oid[trap_oid_length++] = 0;
    trap_oid[trap_oid_length++] = 1;

    const int32_t status = summary.status;
    const uint32_t strict = summary.strictCount;
    const uint32_t loose = summary.looseCount;
    unsigned char end_time[kImageCheckDateAndTimeSize];
    const size_t end_time_length =
        image_check_date_and_time(image_check_ms_of(summary.endedMsHigh, summary.endedMsLow), end_time);

    netsnmp_variable_list *vars = nullptr;
    oid name[IMGCHK_REG_OID_LEN + 6];
    // Each later add is guarded by `built`, so after one failure nothing more is added and a
    // partial notification is never sent. The library copies names and values into the list, which
    // lets `name` be reused for each variable.
    bool built = snmp_varlist_add_variable(&vars, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, trap_oid,
                                           trap_oid_length * sizeof(oid)) != nullptr;
    size_t length = instance_oid(name, 1, 3, summary.index);
    built = built && snmp_varlist_add_variable(&vars, name, length, ASN_INTEGER, &status, sizeof(status)) != nullptr;
    length = instance_oid(name, 3, 3, summary.index);
    built = built && snmp_varlist_add_variable(&vars, name, length, ASN_GAUGE, &strict, sizeof(strict)) != nullptr;
    length = instance_oid(name, 3, 4, summary.index);
    built = built && snmp_varlist_add_variable(&vars, name, length, ASN_GAUGE, &loose, sizeof(loose)) != nullptr;
    length = instance_oid(name, 3, 2, summary.index);
    built =
        built && snmp_varlist_add_variable(&vars, name, length, ASN_OCTET_STR, end_time, end_time_length) != nullptr;
    if (built) send_v2trap(vars);
    // The list stays owned here after sending, and a partly built one is released the same way.
    // The result reflects only whether the list was built, since send_v2trap() reports nothing
    // back.
    snmp_free_varbind(vars);
    return built;
}

// What one summary GET of `index` says about following it on.
enum class Outcome { keep, ended, gone, not_answered };

// Sends the GET and, for a finished check, the notification too. `ended` and `gone` take the index
// off the list, `keep` retries it at the next run, and `not_answered` also stops the current run.
Outcome ask(uint32_t index) {
    ImgChkSummaryEntry request;
    std::memset(&request, 0, sizeof(request));
    request.index = index;
    image_check_to_wire(&request);
    imageCheckTrace(IMGCHK_DBG_TRACE, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY for GET with index=%d\n",
                    as_signed(request.index));
    void *reply = nullptr;
    uint32_t length = sizeof(request);
    const int result =
        image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY, IMGCHK_MSG_GET, &request, &reply, &length);
    // The exact length is required because the whole record is copied out below. The reply is
    // freed on both paths, and freeing null is harmless.
    if (result != 0 || reply == nullptr || length != sizeof(ImgChkSummaryEntry)) {
        std::free(reply);
        if (result == IMGCHKD_ERR_NOT_FOUND) {
            imageCheckTrace(IMGCHK_DBG_TRACE,
                            "completion of index=%d: the service holds no such operation; no notification\n",
                            as_signed(index));
            return Outcome::gone;
        }
        if (image_check_not_answered(result)) return Outcome::not_answered;
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "completion of index=%d: MTS_OPC_CONFCHECK_IMAGE_CHECK_SUMMARY returned ERROR=%d with a "
                        "reply of %u bytes; asked again at the next run\n",
                        as_signed(index), result, reply == nullptr ? 0u : length);
        return Outcome::keep;
    }
    ImgChkSummaryEntry summary;
    std::memcpy(&summary, reply, sizeof(summary));
    std::free(reply);
    image_check_from_wire(&summary);
    // A reply carrying another index counts as no news about this one, so its status is not
    // reported under the wrong check.
    if (summary.index != index || !is_final(summary.status)) return Outcome::keep;
    if (!notify(summary)) {
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "vorlanImageCheckCompleted for index=%d not sent: no memory for its variables; tried "
                        "again at the next run\n",
                        as_signed(index));
        // Keeping the index makes the next run ask again and rebuild the notification, so a memory
        // shortage delays it rather than losing it.
        return Outcome::keep;
    }
    imageCheckTrace(IMGCHK_DBG_TRACE, "vorlanImageCheckCompleted sent for index=%d: status %d, %u strict, %u loose\n",
                    as_signed(index), summary.status, summary.strictCount, summary.looseCount);
    return Outcome::ended;
}

}  // namespace

void image_check_follow(uint32_t index) {
    read_settings();
    if (!enabled) return;
    try {
        // The list is created only when notifications are enabled, so the other functions must
        // accept a null pointer.
        if (followed == nullptr) followed = new std::deque<Followed>;
        // Following an index again leaves its place in the order unchanged, but still reaches
        // arm(), which retries an alarm the agent refused earlier.
        if (std::find(followed->begin(), followed->end(), Followed{index}) == followed->end()) {
            if (followed->size() >= kMaxFollowedChecks) {
                imageCheckTrace(IMGCHK_DBG_ERROR,
                                "completion of index=%d no longer followed: at most %u checks in progress are "
                                "followed; its end sends no notification\n",
                                as_signed(followed->front().index), kMaxFollowedChecks);
                // Room is made before the push, so the list never exceeds the limit.
                followed->pop_front();
            }
            followed->push_back(Followed{index});
        }
    } catch (const std::bad_alloc &) {
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "completion of index=%d not followed: no memory; its end sends no "
                        "notification\n",
                        as_signed(index));
        // With other checks still listed, their alarm must go on; it is removed only when nothing
        // is left to ask about.
        if (followed == nullptr || followed->empty()) disarm();
        return;
    }
    arm();
}

void image_check_unfollow(uint32_t index) {
    if (followed == nullptr) return;
    followed->erase(std::remove(followed->begin(), followed->end(), Followed{index}), followed->end());
    if (followed->empty()) disarm();
}

void image_check_run_completions(void) {
    if (followed != nullptr) {
        // Kept indexes move up in place (no allocation in the alarm); those
        // after a question the service did not answer stay as they are.
        const size_t count = followed->size();
        // `kept` never passes `next`, so a write cannot overwrite an index not yet read. With 5,
        // 6, 7, 8 where 5 ended, 6 is kept and 7 gets no answer, the loop stops at 7, the second
        // loop moves 7 and 8 up, and 6, 7, 8 remain. The count is read once, so the list must not
        // change while ask() runs.
        size_t kept = 0;
        size_t next = 0;
        for (; next < count; ++next) {
            const uint32_t index = (*followed)[next].index;
            const Outcome outcome = ask(index);
            if (outcome == Outcome::not_answered) break;
            if (outcome == Outcome::keep) (*followed)[kept++] = Followed{index};
        }
        for (; next < count; ++next) (*followed)[kept++] = (*followed)[next];
        followed->resize(kept);
    }
    // Stops the repeating alarm once nothing is left; the next follow arms it again.
    if (followed == nullptr || followed->empty()) disarm();
}

uint32_t image_check_followed(void) {
    return followed == nullptr ? 0 : static_cast<uint32_t>(followed->size());
}

void image_check_completions_release(void) {
    // The alarm goes first, so it cannot fire once the list is gone. The rest returns to its state
    // at load, so a later follow reads the settings afresh and a second release does nothing
    // harmful.
    disarm();
    delete followed;
    followed = nullptr;
    settings_read = false;
    enabled = true;
    interval_ms = 0;
}
