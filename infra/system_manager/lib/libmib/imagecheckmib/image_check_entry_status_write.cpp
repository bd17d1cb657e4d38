// Write handler of vorlanImageCheckEntryStatus, the RowStatus column of the
// operation table: the one way managers create, activate and destroy rows.
//
// RESERVE1 checks the value and creates or updates the row's pending copy in
// the store; ACTION sends the pending row to the check service as ADD
// (active, createAndGo) or DELETE (destroy); FREE and UNDO remove the pending
// row of the index; COMMIT leaves it where it is, so that a later destroy,
// activation or image-name write finds it. Besides ACTION only UNDO talks to
// the service, to withdraw an ADD (below); a row made with createAndWait is
// sent nowhere.
//
// A SET is applied as a whole or not at all. The agent runs ACTION for every
// variable of a SET, then UNDO for every variable when any ACTION failed; an
// ADD that the service accepted in this SET is then withdrawn by UNDO with a
// DELETE of the index. The service refuses an ADD of an index it holds, so an
// accepted ADD always made the operation, and withdrawing it removes only
// what this SET made. A DELETE that the service carried out cannot be taken
// back: the operation and its findings are gone, whatever else the SET did.
//
// An ADD whose reply was lost (timeout, broken connection, malformed reply)
// may have made the operation all the same, and a withdrawal in UNDO that
// could not reach the service left it there: both are withdrawn later, once
// the service answers again (image_check_withdrawals.h).
//
// A check whose activation stands (COMMIT after an accepted ADD) is followed
// until it ends, for its completion notification; a destroy through this
// agent stops following it (image_check_completions.h).
//
// An activation (active, notInService) of an index whose createAndWait row
// the store dropped for its age is refused with inconsistentValue: the image
// name went with the row, and a fresh row would be checked without one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cmi_channel.h"
#include "host_glue.h"
#include "image_check_completions.h"
#include "image_check_console.h"
#include "image_check_mib.h"
#include "image_check_request.h"
#include "image_check_trace.h"
#include "image_check_withdrawals.h"

namespace {

constexpr const char *kHandler = "set_vorlanImageCheckEntryStatus";

// The RowStatus value of the variable being written. Every call that reads
// it sets it first.
int32_t requestedEntryStatus = 0;

// Indexes whose ADD the service accepted in the ACTION phase of the SET
// under way, until that SET's COMMIT (the ADD stands) or UNDO (it is
// withdrawn). The agent runs RESERVE1 of every variable of a SET before any
// ACTION of it, so RESERVE1 starts each SET with an empty list.
std::vector<uint32_t> addedThisSet;

bool added_this_set(uint32_t index) {
    return std::find(addedThisSet.begin(), addedThisSet.end(), index) != addedThisSet.end();
}

void forget_added(uint32_t index) {
    addedThisSet.erase(std::remove(addedThisSet.begin(), addedThisSet.end(), index), addedThisSet.end());
}

// What reaches this handler for an INTEGER. snmpd's decoder (asn_parse_int)
// reads at most sizeof(long) octets into a long (an empty or longer encoding
// is a parse error: the request is dropped unanswered) and then cuts any
// value outside 32 bits: one above 2^31-1 keeps its low 32 bits, read as
// unsigned, and one below -2^31 becomes minus its low 32 bits. So 2^32 + 1
// on the wire arrives here as 1, and 2^32 + v as v, which no handler can
// tell apart from v; 2^31 .. 2^32-1 arrive as they are, and -2^32 + 5 as -5.
// Every path of the agent hands the value over as a native long of length
// sizeof(long) (the decoder, and snmp_set_var_value for internal callers).
//
// The handler therefore reads a whole long and refuses any other length as
// wrongLength. Of what the decoder leaves, every value but 1, 2, 4, 5 and 6
// (the wide ones above 2^31-1 and below -2^31 included) is refused as
// wrongValue; a wire value that the decoder has already cut into one of
// them is taken as that value.
bool integer_length_ok(size_t length) { return length == sizeof(long); }

long read_integer(const u_char *value) {
    long wide;
    std::memcpy(&wide, value, sizeof(wide));
    return wide;
}

bool row_status_in_range(long value) {
    return value >= IMGCHK_ROW_ACTIVE && value <= IMGCHK_ROW_DESTROY && value != IMGCHK_ROW_NOT_READY;
}

// The RowStatus a value requests, or 0 (refused like any value out of range)
// for one that is not a RowStatus, so that no wide value is narrowed into a
// valid one here.
int32_t read_row_status(const u_char *value) {
    const long wide = read_integer(value);
    return row_status_in_range(wide) ? static_cast<int32_t>(wide) : 0;
}

bool row_status_valid(int32_t value) { return row_status_in_range(value); }

bool is_create(int32_t value) { return value == IMGCHK_ROW_CREATE_AND_GO || value == IMGCHK_ROW_CREATE_AND_WAIT; }

// The operation index is the last arc, however many arcs follow the column.
// Arcs from the agent are 32-bit numbers; an empty OID names index 0.
uint32_t index_of(const oid *name, size_t length) {
    return length == 0 ? 0 : static_cast<uint32_t>(name[length - 1]);
}

int32_t as_signed(uint32_t value) { return static_cast<int32_t>(value); }

int reserve1(const u_char *value, u_char type, size_t length, const u_char *service_row, const oid *name,
             size_t name_length) {
    image_check_out_line("Entering RESERVE1 of set_vorlanImageCheckEntryStatus ....");
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering RESERVE1 of set_vorlanImageCheckEntryStatus ....\n");
    addedThisSet.clear();
    if (type != ASN_INTEGER) {
        image_check_err("write to vorlanImageCheckEntryStatus not ASN_INTEGER\n");
        return SNMP_ERR_WRONGTYPE;
    }
    if (!integer_length_ok(length)) {
        image_check_err("write to vorlanImageCheckEntryStatus: bad length\n");
        return SNMP_ERR_WRONGLENGTH;
    }
    requestedEntryStatus = read_row_status(value);
    if (!row_status_valid(requestedEntryStatus)) {
        image_check_out_line("returning SNMP_ERR_WRONGVALUE from set_vorlanImageCheckEntryStatus ....");
        return SNMP_ERR_WRONGVALUE;
    }
    if (service_row != nullptr && requestedEntryStatus == IMGCHK_ROW_CREATE_AND_GO) {
        image_check_out("ERROR: %s : CreateAndGo on a existing row\n", kHandler);
        return SNMP_ERR_INCONSISTENTVALUE;
    }

    image_check_out_line("Adding a new row with all values 0");
    imageCheckTrace(IMGCHK_DBG_TRACE, "Adding a new row with all values 0\n");
    const uint32_t index = index_of(name, name_length);
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = index;

    ImageCheckOpEntry *working = nullptr;
    if (getImageCheckOpEntry(&key) == 0) {
        if (is_create(requestedEntryStatus)) {
            image_check_out("ERROR  %s : CREATE on a existing row (index = %d)\n", kHandler, as_signed(index));
            return SNMP_ERR_INCONSISTENTVALUE;
        }
        working = &key;
    } else {
        if (requestedEntryStatus == IMGCHK_ROW_DESTROY) return SNMP_ERR_NOERROR;
        if ((requestedEntryStatus == IMGCHK_ROW_ACTIVE || requestedEntryStatus == IMGCHK_ROW_NOT_IN_SERVICE) &&
            image_check_op_store_wait_expired(index)) {
            imageCheckTrace(IMGCHK_DBG_ERROR,
                            "the pending row of index=%d was dropped, not activated within its time: returning "
                            "SNMP_ERR_INCONSISTENTVALUE from RESERVE1 of set_vorlanImageCheckEntryStatus\n",
                            as_signed(index));
            return SNMP_ERR_INCONSISTENTVALUE;
        }
        imageCheckTrace(IMGCHK_DBG_TRACE, "Calling createImageCheckOpEntry\n");
        ImageCheckOpEntry *row = createImageCheckOpEntry();
        if (row == nullptr) {
            image_check_out("ERROR  %s : RESERVE1 - Could not malloc for the ImageCheckOpEntry for  a new entry \n",
                            kHandler);
            imageCheckTrace(IMGCHK_DBG_ERROR, "createImageCheckOpEntry returned ERROR, returning SNMP_ERR_GENERR "
                                              "from RESERVE1 of set_vorlanImageCheckEntryStatus\n");
            return SNMP_ERR_GENERR;
        }
        row->index = index;
        image_check_out("DEBUG  %s : Added new entry to imgCheckTable ( index = %d)\n", kHandler, as_signed(index));
        const int32_t added = addImageCheckOpEntry(row);
        if (added == static_cast<int32_t>(IMGCHK_ERR_FULL)) {
            // A flood of creates must not grow the agent: one line, no more.
            imageCheckTrace(IMGCHK_DBG_ERROR,
                            "addImageCheckOpEntry refused index=%d: the store holds its limit of %u pending rows, "
                            "returning SNMP_ERR_RESOURCEUNAVAILABLE from RESERVE1 of "
                            "set_vorlanImageCheckEntryStatus\n",
                            as_signed(index), image_check_op_store_max_rows());
            std::free(row);
            return SNMP_ERR_RESOURCEUNAVAILABLE;
        }
        if (added != 0) {
            image_check_out("ERROR  %s : Adding a new entry (index = %d) failed\n", kHandler, as_signed(index));
            imageCheckTrace(IMGCHK_DBG_ERROR,
                            "addImageCheckOpEntry returned ERROR for index=%d, returning SNMP_ERR_GENERR from "
                            "RESERVE1 of set_vorlanImageCheckEntryStatus\n",
                            as_signed(index));
            std::free(row);
            return SNMP_ERR_GENERR;
        }
        imageCheckTrace(IMGCHK_DBG_TRACE, "DEBUG  %s : Added new entry to imgCheckTable ( index = %d)\n", kHandler,
                        as_signed(index));
        working = row;  // now the store's own element
    }

    image_check_out("DEBUG  %s : Setting imageCheckEntryStatus to %d \n", kHandler, working->entryStatus);
    working->entryStatus = requestedEntryStatus;
    if (setImageCheckOpEntry(working) == 0) return SNMP_ERR_NOERROR;

    image_check_out("ERROR  %s : Setting a new entry (index = %d) failed\n", kHandler, as_signed(working->index));
    // The store releases the row; `working` is not touched afterwards.
    if (is_create(requestedEntryStatus)) deleteImageCheckOpEntry(working);
    return SNMP_ERR_GENERR;
}

// Sends the copy of the pending row, its index already in network order,
// as ADD or DELETE. Returns the call's result; no reply is asked for.
int send_row(ImageCheckOpEntry *copy, uint32_t msg_type) {
    uint32_t length = sizeof(ImageCheckOpEntry);
    return image_check_request(MTS_OPC_CONFCHECK_IMAGE_CHECK, msg_type, copy, nullptr, &length);
}

int action(const u_char *value, size_t length, const oid *name, size_t name_length) {
    image_check_out("DEBUG %s : Entering ACTION \n", kHandler);
    imageCheckTrace(IMGCHK_DBG_TRACE, "DEBUG %s : Entering ACTION \n", kHandler);
    // ACTION runs only after RESERVE1 accepted this value; the length test
    // only keeps the read inside the buffer.
    requestedEntryStatus = integer_length_ok(length) ? read_row_status(value) : 0;

    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = index_of(name, name_length);
    if (getImageCheckOpEntry(&copy) != 0) {
        image_check_out("ERROR  %s : Should never come here... \n", kHandler);
        return SNMP_ERR_GENERR;
    }
    image_check_out("DEBUG : %s : Entry present  (index = %d)\n", kHandler, as_signed(copy.index));

    switch (requestedEntryStatus) {
    case IMGCHK_ROW_DESTROY: {
        const uint32_t index = copy.index;
        image_check_to_wire(&copy);
        imageCheckTrace(IMGCHK_DBG_TRACE, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK for DELETE with index=%d\n",
                        as_signed(copy.index));
        const int result = send_row(&copy, IMGCHK_MSG_DELETE);
        if (result != 0) {
            imageCheckTrace(IMGCHK_DBG_ERROR, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned ERROR=%d for DELETE\n", result);
            return SNMP_ERR_GENERR;
        }
        image_check_withdrawal_done(index);
        image_check_unfollow(index);
        imageCheckTrace(IMGCHK_DBG_ERROR, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned SUCCESS for DELETE.\n");
        return SNMP_ERR_NOERROR;
    }
    case IMGCHK_ROW_ACTIVE:
    case IMGCHK_ROW_CREATE_AND_GO: {
        image_check_out("DEBUG : %s : Activating the entry (index = %d, )\n", kHandler, as_signed(copy.index));
        const uint32_t index = copy.index;
        try {
            addedThisSet.reserve(addedThisSet.size() + 1);  // so that an accepted ADD is always remembered
        } catch (const std::bad_alloc &) {
            imageCheckTrace(IMGCHK_DBG_ERROR, "no memory to follow the ADD of index=%d, returning SNMP_ERR_GENERR "
                                              "from ACTION of set_vorlanImageCheckEntryStatus\n",
                            as_signed(index));
            return SNMP_ERR_GENERR;
        }
        image_check_to_wire(&copy);
        imageCheckTrace(IMGCHK_DBG_TRACE, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK for ADD with index=%d\n",
                        as_signed(copy.index));
        const int result = send_row(&copy, IMGCHK_MSG_ADD);
        if (result != 0) {
            imageCheckTrace(IMGCHK_DBG_ERROR, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned ERROR=%d for ADD\n", result);
            if (image_check_reply_lost(result)) image_check_withdraw_later(index);
            return SNMP_ERR_GENERR;
        }
        addedThisSet.push_back(index);
        image_check_withdrawal_done(index);
        imageCheckTrace(IMGCHK_DBG_ERROR, "MTS_OPC_CONFCHECK_IMAGE_CHECK returned SUCCESS for ADD.\n");
        return SNMP_ERR_NOERROR;
    }
    case IMGCHK_ROW_NOT_IN_SERVICE:
    case IMGCHK_ROW_CREATE_AND_WAIT:
        if (copy.entryStatus != IMGCHK_ROW_CREATE_AND_WAIT) return SNMP_ERR_GENERR;
        image_check_out("DEBUG : %s : Setting the entry to  %d (index = %d )\n", kHandler, copy.entryStatus,
                        as_signed(copy.index));
        return SNMP_ERR_NOERROR;
    default:
        // Not reachable after a successful RESERVE1; nothing is sent.
        return SNMP_ERR_GENERR;
    }
}

// UNDO of a variable whose ADD the service accepted: the SET failed as a
// whole, so the operation it made is deleted again. The DELETE carries the
// pending row as ACTION's would (entryStatus destroy). Its outcome is traced;
// the SET's answer stays the failure that caused the UNDO.
void withdraw_add(uint32_t index) {
    ImageCheckOpEntry copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.index = index;
    getImageCheckOpEntry(&copy);  // the stored name, when the row is still pending
    copy.index = index;
    image_check_to_wire(&copy);
    copy.entryStatus = IMGCHK_ROW_DESTROY;
    imageCheckTrace(IMGCHK_DBG_TRACE, "calling MTS_OPC_CONFCHECK_IMAGE_CHECK for DELETE with index=%d\n",
                    as_signed(copy.index));
    const int result = send_row(&copy, IMGCHK_MSG_DELETE);
    if (result != 0) {
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "UNDO of set_vorlanImageCheckEntryStatus: DELETE to withdraw the ADD of index=%d returned "
                        "ERROR=%d; the operation stays\n",
                        as_signed(index), result);
        if (image_check_not_answered(result)) image_check_withdraw_later(index);
    } else {
        imageCheckTrace(IMGCHK_DBG_ERROR,
                        "UNDO of set_vorlanImageCheckEntryStatus: the SET failed, DELETE withdrew the ADD of "
                        "index=%d\n",
                        as_signed(index));
    }
    forget_added(index);
}

void remove_pending_row(const oid *name, size_t name_length) {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = index_of(name, name_length);
    deleteImageCheckOpEntry(&key);  // a missing row is nothing to remove
}

}  // namespace

extern "C" int set_vorlanImageCheckEntryStatus(int action_code, u_char *var_val, u_char var_val_type,
                                               size_t var_val_len, u_char *statP, oid *name, size_t length) {
    switch (static_cast<unsigned>(action_code)) {
    case RESERVE1:
        return reserve1(var_val, var_val_type, var_val_len, statP, name, length);
    case RESERVE2:
        image_check_out("DEBUG: %s :  Entering RESERVE2\n", kHandler);
        return SNMP_ERR_NOERROR;
    case ACTION:
        return action(var_val, var_val_len, name, length);
    case COMMIT:
        imageCheckTrace(IMGCHK_DBG_TRACE,
                        "calling deleteImageCheckOpEntry..from COMMIT of set_vorlanImageCheckEntryStatus\n");
        // The ADD stands: its check is followed until it ends.
        if (added_this_set(index_of(name, length))) image_check_follow(index_of(name, length));
        forget_added(index_of(name, length));
        return SNMP_ERR_NOERROR;
    case FREE:
        imageCheckTrace(IMGCHK_DBG_TRACE,
                        "calling deleteImageCheckOpEntry.from FREE of set_vorlanImageCheckEntryStatus.\n");
        remove_pending_row(name, length);
        return SNMP_ERR_NOERROR;
    case UNDO:
        imageCheckTrace(IMGCHK_DBG_TRACE,
                        "calling deleteImageCheckOpEntry..from UNDO of set_vorlanImageCheckEntryStatus\n");
        if (added_this_set(index_of(name, length))) withdraw_add(index_of(name, length));
        remove_pending_row(name, length);
        return SNMP_ERR_NOERROR;
    default:
        return SNMP_ERR_NOERROR;
    }
}
