// Withdrawals (image_check_withdrawals.h): the outstanding indexes in the
// order they were noted, and the agent alarm that sends their DELETEs.
#include "image_check_withdrawals.h"


#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_completions.h"
#include "image_check_mib.h"
#include "image_check_request.h"
#include "image_check_trace.h"

namespace {

// Made at the first note and released by image_check_withdrawals_release(),
// never by a static destructor (the unload routine runs after those at exit).
struct Withdrawal {
    // Held in host order: send_delete converts a copy of its own for the wire.
    uint32_t index;
    bool operator==(const Withdrawal &) const = default;
};
// Null before the first note and after a release; a run or image_check_withdrawal_done() can leave
// the deque allocated but empty, so readers test for both.
std::deque<Withdrawal> *outstanding = nullptr;
unsigned alarm_registration = 0;  // 0: no alarm armed

void run_alarm(unsigned int, void *) { image_check_run_withdrawals(); }

void disarm(void) {
    if (alarm_registration == 0) return;
    snmp_alarm_unregister(alarm_registration);
    alarm_registration = 0;
}

// A refused registration leaves alarm_registration at 0, so the next note asks the agent again.
void arm(void) {
    if (alarm_registration != 0) return;
    alarm_registration = snmp_alarm_register(kWithdrawalIntervalS, SA_REPEAT, run_alarm, nullptr);
    if (alarm_registration == 0)
        imageCheckTrace(IMGCHK_DBG_ERROR, "withdrawals: the agent gave no alarm; they are tried again at the next "
                                          "ADD without a reply\n");
}

int send_delete(uint32_t index) {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = index;
    image_check_to_wire(&copy);
    // Set after the conversion because entryStatus travels in the sender's host order, unlike
    // index and status.
    copy.entryStatus = IMGCHK_ROW_DESTROY;
    uint32_t length = sizeof(ImageCheckOpEntry);
    return image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK, IMGCHK_MSG_DELETE, &copy, nullptr, &length);
}

}  // namespace

bool image_check_reply_lost(int result) {
    return result == CMI_ERR_TIMEOUT || result == CMI_ERR_IO || result == CMI_ERR_PROTOCOL;
}

bool image_check_not_answered(int result) {
    // Relies on the channel's codes lying in one run between these two. A channel code outside it
    // would count as the service's answer, and image_check_run_withdrawals() would drop the index
    // unsent.
    return result >= CMI_ERR_NO_SERVICE && result <= CMI_ERR_UNAVAILABLE;
}

void image_check_withdraw_later(uint32_t index) {
    try {
        if (outstanding == nullptr) outstanding = new std::deque<Withdrawal>;
        // An index noted again keeps its first place: noting 5, 7, 5 leaves 5, 7.
        if (std::find(outstanding->begin(), outstanding->end(), Withdrawal{index}) == outstanding->end()) {
            // Room is made before the push, so the size stays within the bound: with 1024 held,
            // the oldest goes and the new one makes 1024 again.
            if (outstanding->size() >= kMaxWithdrawals) {
                imageCheckTrace(IMGCHK_DBG_ERROR,
                                "withdrawal of index=%d given up: at most %u ADDs without a reply are "
                                "remembered\n",
                                static_cast<int32_t>(outstanding->front().index), kMaxWithdrawals);
                outstanding->pop_front();
            }
            outstanding->push_back(Withdrawal{index});
        }
    } catch (const std::bad_alloc &) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "withdrawal of index=%d not remembered: no memory\n",
                        static_cast<int32_t>(index));
        return;
    }
    imageCheckTrace(IMGCHK_DBG_ERROR,
                    "the service may hold index=%d, which the manager was told had failed: a DELETE withdraws it once "
                    "the service answers again\n",
                    static_cast<int32_t>(index));
    // Reached for an index already noted too, which gives a refused alarm another try.
    arm();
}

void image_check_withdrawal_done(uint32_t index) {
    if (outstanding == nullptr) return;
    // Indexes are unique here, so at most one entry goes; an index that was not noted changes
    // nothing.
    outstanding->erase(std::remove(outstanding->begin(), outstanding->end(), Withdrawal{index}), outstanding->end());
    if (outstanding->empty()) disarm();
}

void image_check_run_withdrawals(void) {
    // An entry leaves the front after its DELETE was answered, not before. With 5, 7, 9
    // outstanding, an answer for 5 and a timeout for 7 leave 7, 9 in order and the alarm armed.
    while (outstanding != nullptr && !outstanding->empty()) {
        const uint32_t index = outstanding->front().index;
        const int result = send_delete(index);
        if (image_check_not_answered(result)) break;  // the next run tries again
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "withdrawal of index=%d, whose outcome was unknown: the service answered its DELETE with "
                        "%d\n",
                        static_cast<int32_t>(index), result);
        // Reached for a refusal by the service as well: any answer of its own settles the
        // withdrawal.
        image_check_unfollow(index);
        outstanding->pop_front();
    }
    if (outstanding == nullptr || outstanding->empty()) disarm();
}

uint32_t image_check_withdrawals_outstanding(void) {
    return outstanding == nullptr ? 0 : static_cast<uint32_t>(outstanding->size());
}

void image_check_withdrawals_release(void) {
    // The alarm goes first, so that the agent holds no callback into the library once it is
    // unloaded.
    disarm();
    delete outstanding;
    // Lets a later note start again with a new deque.
    outstanding = nullptr;
}
