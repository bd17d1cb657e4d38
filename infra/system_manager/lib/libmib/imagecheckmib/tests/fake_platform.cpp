/*
 * Defines, under their C names, the platform and agent functions that the module under test links
 * against, and backs them with one shared State. A test calls reset(), scripts answers in the
 * State, runs module code and then reads back what was recorded. The recording fakes log a call
 * before they look at the scripted answer, so a refused or failed call still shows up. Buffers and
 * variable lists handed to the module are real heap memory, so its releases can be counted through
 * the allocator or through live_varbinds.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "cmi_channel.h"
#include "host_glue.h"
#include "sdwrap_trace.h"
#include "sysmgr_srv_name.h"
#include "uriutil.h"
#include "vorlan_setting.h"

namespace fake {

namespace {

// Reply buffers are at least this large, above the fixed mapping threshold
// below, so that each one is a mapped block of its own.
constexpr size_t kReplyBufferMinimum = 512 * 1024;
// A 512 KiB reply buffer lies above this 256 KiB limit and gets a mapping of its own, while the
// small strings and vectors of a test stay in the heap and leave the count alone.
constexpr int kMappingThreshold = 256 * 1024;

// The count covers the whole process, so any other block above the threshold that is alive shows
// up in it too.
size_t mapped_blocks() { return mallinfo2().hblks; }
size_t &mapped_blocks_at_reset() {
    static size_t count = 0;
    return count;
}

}  // namespace

// Built on the first call, because the module's load routine registers its tables before main and
// so reaches the fakes that early.
State &state() {
    // Never destroyed: the module's unload routine calls in at exit.
    static State *s = new State;
    return *s;
}

void reset() {
    // A fixed threshold also stops the allocator from raising it after the
    // first mapped block is released.
    static const bool threshold_fixed = mallopt(M_MMAP_THRESHOLD, kMappingThreshold) == 1;
    (void)threshold_fixed;
    // The State object keeps its address, but references to elements of its vectors and name
    // pointers handed out earlier become invalid here.
    state() = State();
    // Read after the assignment: a large block freed with the old state would otherwise be part of
    // the baseline and push later counts too low.
    mapped_blocks_at_reset() = mapped_blocks();
}

// Works on a copy, so an alarm armed by a callback waits for the next round, and one disarmed by
// an earlier callback still runs in this one. An alarm stays armed after it ran unless something
// unregisters it. The callback gets a null client argument, since registration does not keep the
// one it was given.
void fire_alarms() {
    const auto armed = state().alarms;  // a callback may disarm itself
    for (const auto &alarm : armed) alarm.second(alarm.first, nullptr);
}

// With a baseline of 2 mapped blocks, two replies raise the count to 4, and releasing one leaves 3
// - 2 = 1. The signed casts let the result go below zero when a block from before reset() is
// released later.
int live_reply_buffers() {
    return static_cast<int>(mapped_blocks()) - static_cast<int>(mapped_blocks_at_reset());
}

std::vector<std::pair<uint32_t, std::string>> history_lines() {
    std::vector<std::pair<uint32_t, std::string>> lines;
    for (const HistoryEvent &e : state().history) lines.emplace_back(e.level, e.text);
    return lines;
}

std::vector<std::string> printed_lines() {
    std::vector<std::string> lines;
    for (const DebugPrint &p : state().prints) lines.push_back(p.text);
    return lines;
}

namespace {
// Formats text of any length, so long lines are recorded uncut. The caller starts and ends the
// argument list.
std::string vformat(const char *format, va_list args) {
    char *text = nullptr;
    const int n = vasprintf(&text, format, args);
    std::string out = n >= 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    std::free(text);
    return out;
}
}  // namespace

}  // namespace fake

using fake::state;

extern "C" {

// Nothing here uses the handle; cmi_req_resp() only copies the queue it is given into args[3].
mts_queue_handle_t mts_response_q = 0x5151;
sdwrap_dbg_modname_t sdwrap_dbg_modname = {"fake"};

// Zero means that the event is to be recorded, the reverse of sdwrap_chk_int(), where nonzero
// means on.
int sdwrap_hist_event_subtype_check(uint32_t event_class, uint32_t level) {
    state().calls.push_back("sdwrap_hist_event_subtype_check");
    state().guard_levels_asked.push_back(level);
    state().guard_calls.push_back({event_class, level});
    return state().history_on ? 0 : 1;
}

// A record is a four-byte level word followed by text. Below 4 bytes the level stays 0 and the
// text empty. The text ends at its NUL or at the end of the record, so a length of 10 yields at
// most 6 characters even without a NUL.
int sdwrap_hist_event(uint32_t event_class, uint32_t length, const void *record) {
    state().calls.push_back("sdwrap_hist_event");
    fake::HistoryEvent e{event_class, length, 0, {}};
    const auto *bytes = static_cast<const uint8_t *>(record);
    if (length >= 4) std::memcpy(&e.level, bytes, 4);
    if (length > 4) e.text.assign(reinterpret_cast<const char *>(bytes + 4), strnlen(reinterpret_cast<const char *>(bytes + 4), length - 4));
    state().history.push_back(e);
    return 0;
}

#ifndef FAKE_PLATFORM_SPECIFIED_CALLS_ONLY
// Keeps what the platform's history reads back for such a record: the level
// and the line cut to the 512-byte text, with the length it would have had
// as a formatted record (level word, text, NUL).
int sdwrap_hist_event_vformat(uint32_t event_class, uint32_t level, const char *format, va_list args) {
    state().calls.push_back("sdwrap_hist_event_vformat");
    char text[512];  // the module record's text area
    if (vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
    const std::string line(text);
    // The line "abc" gives a length of 4 + 3 + 1 = 8; a cut line has 511 characters and gives 516.
    state().history.push_back({event_class, static_cast<uint32_t>(4 + line.size() + 1), level, line});
    return 0;
}
#endif

// Shares both guard lists with the history guard; in guard_calls an entry of four values comes
// from here and one of two from there.
int sdwrap_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c) {
    state().calls.push_back("sdwrap_chk_int");
    state().guard_levels_asked.push_back(level);
    state().guard_calls.push_back({level, a, b, c});
    return state().print_on ? 1 : 0;
}

int buginf(uint32_t flags, const sdwrap_dbg_modname_t *modname, uint32_t unused, const char *format, ...) {
    state().calls.push_back("buginf");
    va_list args;
    va_start(args, format);
    // The line is formatted now because the arguments live only as long as this call. The module
    // name is kept as a pointer, so a test compares its address and not its text.
    state().prints.push_back({flags, modname, unused, format, fake::vformat(format, args)});
    va_end(args);
    return 0;
}

// `length` works both ways: the request size on entry, the reply size on return. It must not be
// null, and the request must be readable for that many bytes.
int cmi_req_resp(uint32_t opcode, uint32_t msg_type, const void *request, void **reply, uint32_t *length,
                 uint32_t a6, uint32_t a7, uint32_t a8, mts_queue_handle_t q, uint32_t a10) {
    state().calls.push_back("cmi_req_resp");
    fake::Request r;
    r.opcode = opcode;
    r.msg_type = msg_type;
    r.length_in = *length;
    const auto *bytes = static_cast<const uint8_t *>(request);
    r.payload.assign(bytes, bytes + *length);
    r.reply_wanted = reply != nullptr;
    r.reply_slot_was_null = reply != nullptr && *reply == nullptr;
    r.args[0] = a6;
    r.args[1] = a7;
    r.args[2] = a8;
    r.args[3] = q;
    r.args[4] = a10;
    state().requests.push_back(r);
    // Without a script the caller's reply slot and length stay as they were.
    if (state().replies.empty()) return CMI_ERR_NO_SERVICE;
    fake::Reply answer = state().replies.front();
    // Each call uses up one scripted reply, even when the caller passed no reply slot.
    state().replies.pop_front();
    if (reply != nullptr && answer.buffer) {
        // The minimum size gives even an empty reply a block that can be counted. The buffer
        // belongs to the caller, who has to free it.
        void *buffer = std::malloc(std::max(answer.bytes.size(), fake::kReplyBufferMinimum));
        if (!answer.bytes.empty()) std::memcpy(buffer, answer.bytes.data(), answer.bytes.size());
        *reply = buffer;
        ++state().handed_reply_buffers;
    }
    *length = static_cast<uint32_t>(answer.bytes.size());
    // Buffer and length are set whatever the result is, so a script can pair an error with a reply
    // that still has to be released.
    return answer.result;
}

// The name points into the State and holds until service_names changes or reset() runs. The first
// entry with the identifier wins; when there is none, `*name` is left untouched.
int sysmgr_srv_uuid_name_get(uint32_t service_id, const char **name) {
    state().calls.push_back("sysmgr_srv_uuid_name_get");
    state().service_names_asked.push_back(service_id);
    for (const auto &entry : state().service_names) {
        if (entry.first == service_id) {
            *name = entry.second.c_str();
            return 0;
        }
    }
    return 1;
}

int uriutil_uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t) {
    state().calls.push_back("uriutil_uri_to_path");
    state().uris_given.push_back(uri);
    state().uri_sizes_given.push_back(path_size);
    // A scripted failure returns before the path buffer is written.
    if (state().uri_result != 0) return state().uri_result;
    const std::string out = state().uri_path ? *state().uri_path : std::string(uri);
    // Cuts the path to path_size - 1 characters and a NUL: with a size of 8, "bootflash" becomes
    // "bootfla".
    std::snprintf(path, path_size, "%s", out.c_str());
    return 0;
}

#ifndef FAKE_PLATFORM_SPECIFIED_CALLS_ONLY
int64_t vorlan_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max) {
    state().settings_asked.push_back(key);
    for (const auto &entry : state().settings) {
        // A value outside the range is replaced by the fallback, not clamped: 20 with limits 1 to
        // 10 and fallback 5 gives 5.
        if (entry.first == key) return entry.second >= min && entry.second <= max ? entry.second : fallback;
    }
    return fallback;
}
#endif

// The OID is copied, but the rows are kept only as an address, which a test compares with the
// module's table. The call is recorded even when register_result makes it fail.
int register_mib(const char *module, const struct variable *rows, size_t row_size, size_t row_count,
                 const oid *oid_arcs, size_t oid_length) {
    state().calls.push_back("register_mib");
    state().registrations.push_back(
        {module, rows, row_size, row_count, std::vector<uint64_t>(oid_arcs, oid_arcs + oid_length)});
    return state().register_result;
}

// Succeeds without looking for a matching registration, so removal can be tested on its own.
int unregister_mib(oid *oid_arcs, size_t oid_length) {
    state().calls.push_back("unregister_mib");
    state().unregistrations.emplace_back(oid_arcs, oid_arcs + oid_length);
    return 0;
}

unsigned int snmp_alarm_register(unsigned int when, unsigned int flags, SNMPAlarmCallback *callback, void *arg) {
    (void)when;
    (void)flags;
    (void)arg;
    state().calls.push_back("snmp_alarm_register");
    if (state().alarm_refused) return 0;
    // Ids start at 1 after reset(), which keeps 0 free as the sign of failure; a refused call uses
    // up no id.
    const unsigned id = state().next_alarm++;
    state().alarms.emplace_back(id, callback);
    return id;
}

unsigned int snmp_alarm_register_hr(struct timeval t, unsigned int flags, SNMPAlarmCallback *callback, void *arg) {
    (void)arg;
    state().calls.push_back("snmp_alarm_register_hr");
    // 2 s and 500000 us become 2000 + 500 = 2500 ms; a rest below one millisecond is dropped. This
    // entry is made even when the alarm is then refused.
    state().alarm_intervals_ms.emplace_back(static_cast<long>(t.tv_sec) * 1000 + t.tv_usec / 1000, flags);
    if (state().alarm_refused) return 0;
    const unsigned id = state().next_alarm++;
    state().alarms.emplace_back(id, callback);
    return id;
}

// The agent library's variable list, as far as the module builds one: the
// name and the value copied into memory of the variable's own.
netsnmp_variable_list *snmp_varlist_add_variable(netsnmp_variable_list **list, const oid *name, size_t name_length,
                                                 u_char type, const void *value, size_t length) {
    state().calls.push_back("snmp_varlist_add_variable");
    // Refuses before anything is allocated, so the caller's list and live_varbinds stay as they
    // were.
    if (state().varbind_refused) return nullptr;
    // The zeroed block leaves next_variable null, which ends the walks over the list.
    auto *v = static_cast<netsnmp_variable_list *>(std::calloc(1, sizeof(netsnmp_variable_list)));
    v->name = static_cast<oid *>(std::malloc(name_length * sizeof(oid)));
    std::memcpy(v->name, name, name_length * sizeof(oid));
    v->name_length = name_length;
    v->type = type;
    if (type == ASN_INTEGER || type == ASN_GAUGE) {
        long integer = 0;
        // Four-byte input is widened by type: the bits 0xFFFFFFFF become -1 as ASN_INTEGER and,
        // where long has 64 bits, 4294967295 as ASN_GAUGE. For any other length the value must
        // hold a whole long.
        if (length == sizeof(int32_t)) {
            int32_t narrow;
            std::memcpy(&narrow, value, sizeof(narrow));
            integer = type == ASN_INTEGER ? narrow : static_cast<long>(static_cast<uint32_t>(narrow));
        } else {
            std::memcpy(&integer, value, sizeof(integer));
        }
        v->val.integer = static_cast<long *>(std::malloc(sizeof(long)));
        *v->val.integer = integer;
        v->val_len = sizeof(long);
    } else {
        // The extra byte avoids a zero-size allocation for an empty value; it is neither set nor
        // counted in val_len.
        v->val.string = static_cast<u_char *>(std::malloc(length + 1));
        if (length != 0) std::memcpy(v->val.string, value, length);
        v->val_len = length;
    }
    ++state().live_varbinds;
    // Walking the links themselves lets an empty list take its first variable without a special
    // case.
    netsnmp_variable_list **end = list;
    while (*end != nullptr) end = &(*end)->next_variable;
    *end = v;
    return v;
}

void snmp_free_varbind(netsnmp_variable_list *list) {
    state().calls.push_back("snmp_free_varbind");
    while (list != nullptr) {
        // Saved first, because the node is gone before the loop moves on.
        netsnmp_variable_list *next = list->next_variable;
        std::free(list->name);
        // The value members share one union, so this also frees integers and object identifiers.
        std::free(list->val.string);
        std::free(list);
        --state().live_varbinds;
        list = next;
    }
}

// Copies every variable, so the record outlives the list, which stays the caller's to free. An
// integer type fills only `integer` and leaves `value` empty.
void send_v2trap(netsnmp_variable_list *list) {
    state().calls.push_back("send_v2trap");
    std::vector<fake::Varbind> sent;
    for (netsnmp_variable_list *v = list; v != nullptr; v = v->next_variable) {
        fake::Varbind b;
        b.oid.assign(v->name, v->name + v->name_length);
        b.type = v->type;
        b.integer = 0;
        if (v->type == ASN_INTEGER || v->type == ASN_GAUGE) {
            b.integer = *v->val.integer;
        } else if (v->type == ASN_OBJECT_ID) {
            const oid *arcs = v->val.objid;
            // val_len counts bytes: with 8-byte arcs, 80 bytes make 10 arcs.
            b.objid.assign(arcs, arcs + v->val_len / sizeof(oid));
        } else {
            b.value.assign(v->val.string, v->val.string + v->val_len);
        }
        sent.push_back(b);
    }
    state().notifications.push_back(sent);
}

void snmp_alarm_unregister(unsigned int id) {
    state().calls.push_back("snmp_alarm_unregister");
    auto &alarms = state().alarms;
    for (auto it = alarms.begin(); it != alarms.end(); ++it) {
        if (it->first == id) {
            // Erasing invalidates the iterator, so the loop has to end here; an unknown id changes
            // nothing.
            alarms.erase(it);
            return;
        }
    }
}

int snmp_get_do_debugging(void) {
    state().calls.push_back("snmp_get_do_debugging");
    return state().agent_debugging ? 1 : 0;
}

// Records whatever arrives without asking agent_debugging, as debugmsg() does too, so an empty
// token_debug shows that the caller checked the switch itself.
void debugmsgtoken(const char *token, const char *format, ...) {
    state().calls.push_back("debugmsgtoken");
    va_list args;
    va_start(args, format);
    state().token_debug.push_back({"debugmsgtoken", token, fake::vformat(format, args)});
    va_end(args);
}

void debugmsg(const char *token, const char *format, ...) {
    state().calls.push_back("debugmsg");
    va_list args;
    va_start(args, format);
    state().token_debug.push_back({"debugmsg", token, fake::vformat(format, args)});
    va_end(args);
}

void snmp_set_detail(const char *text) {
    state().calls.push_back("snmp_set_detail");
    state().details.push_back(text);
}

// Orders arc by arc, and a prefix comes before its extensions: {1,3,6} against {1,3,6,1} gives -1,
// while {1,4} against {1,3,9} gives 1, as the second arc decides.
int snmp_oid_compare(const oid *a, size_t a_length, const oid *b, size_t b_length) {
    const size_t n = a_length < b_length ? a_length : b_length;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a_length == b_length) return 0;
    return a_length < b_length ? -1 : 1;
}

// The agent's handler chain. The fake registry holds no subtree, so the
// module finds no registration to put its read-failure handler into; the
// handler calls are there for the link only.
netsnmp_subtree *netsnmp_subtree_find(const oid *, size_t, netsnmp_subtree *, const char *) { return nullptr; }

netsnmp_mib_handler *netsnmp_find_handler_by_name(netsnmp_handler_registration *, const char *) { return nullptr; }

netsnmp_mib_handler *netsnmp_create_handler(const char *, Netsnmp_Node_Handler *) { return nullptr; }

int netsnmp_inject_handler(netsnmp_handler_registration *, netsnmp_mib_handler *) { return SNMPERR_GENERR; }

void netsnmp_handler_free(netsnmp_mib_handler *) {}

int netsnmp_call_next_handler(netsnmp_mib_handler *, netsnmp_handler_registration *, netsnmp_agent_request_info *,
                              netsnmp_request_info *) {
    return SNMP_ERR_GENERR;
}

int netsnmp_call_next_handler_one_request(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                          netsnmp_agent_request_info *, netsnmp_request_info *) {
    return SNMP_ERR_GENERR;
}

// Hands the error back without storing it in the request.
int netsnmp_request_set_error(netsnmp_request_info *, int error_value) { return error_value; }

int snmp_log(int, const char *, ...) { return 0; }

}  // extern "C"
