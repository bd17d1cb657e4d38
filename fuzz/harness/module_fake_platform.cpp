// Scripts, in the order a call reads them from the fuzz input:
//
//   channel  u8 result choice (0, 1: success; 2: one of four failures;
//            3: a u32 result as given), then, when a reply is wanted, u8
//            length choice (0, 3: the request's length; 1: a u16 length;
//            2: none) and that many bytes (zeros past the end of the input)
//   names    u8 choice (0: unknown; 1: a name of u16 % 400 bytes, cut at its
//            first NUL; 2: success without setting the name)
//   URIs     u8 choice (0: the URI itself, cut to the buffer; 1: failure with
//            a u8 code; 2: a path of u16 % size bytes from the input; 3: a
//            path that fills the buffer)
#include "module_fake_platform.h"

#include "deferred_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "cmi_channel.h"
#include "fuzz_check.h"
#include "host_glue.h"
#include "sdwrap_trace.h"
#include "sysmgr_srv_name.h"
#include "uriutil.h"
#include "vorlan_setting.h"

namespace fuzzfake {
namespace {

struct FakeState {
    FuzzInput *script = nullptr;
    std::deque<std::string> fixed_replies;
    std::vector<ChannelCall> calls;
    std::vector<char> service_name;  // the last name handed out, exactly sized
    std::vector<std::pair<std::string, int64_t>> settings;
};

FakeState &state() {
    // Never destroyed: the module's unload routine runs at exit and calls in.
    static FakeState *s = new FakeState;
    return *s;
}

uint8_t next_u8() { return state().script != nullptr ? state().script->u8() : 0; }

int scripted_result() {
    FuzzInput *in = state().script;
    if (in == nullptr) return CMI_ERR_NO_SERVICE;
    switch (in->u8() % 4) {
    case 0:
    case 1:
        return 0;
    case 2: {
        static const int failures[] = {CMI_ERR_NO_SERVICE, CMI_ERR_TIMEOUT, 0x49430001 /* service: not found */, -1};
        return failures[in->u8() % 4];
    }
    default:
        return static_cast<int>(in->u32());
    }
}

std::string scripted_reply(uint32_t request_length) {
    FuzzInput *in = state().script;
    if (in == nullptr) return {};
    size_t length = 0;
    switch (in->u8() % 4) {
    case 0:
    case 3:
        length = request_length;
        break;
    case 1:
        length = in->u16();
        break;
    default:
        length = 0;
        break;
    }
    if (length > CMI_MAX_PAYLOAD) length = CMI_MAX_PAYLOAD;
    return in->padded(length);
}

void format_and_drop(const char *format, va_list args) {
    char line[2048];
    std::vsnprintf(line, sizeof(line), format, args);
}

}  // namespace

void use_script(FuzzInput *script) {
    state().script = script;
    state().calls.clear();
}

void push_fixed_reply(const std::string &bytes) { state().fixed_replies.push_back(bytes); }

const std::vector<ChannelCall> &channel_calls() { return state().calls; }

void set_setting(const std::string &key, int64_t value) {
    for (auto &entry : state().settings) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    state().settings.emplace_back(key, value);
}

void clear_calls() { state().calls.clear(); }

}  // namespace fuzzfake

using fuzzfake::state;

extern "C" {

mts_queue_handle_t mts_response_q = 0x5151;
sdwrap_dbg_modname_t sdwrap_dbg_modname = {"fuzz"};

int sdwrap_hist_event_subtype_check(uint32_t, uint32_t) { return 0; }

int sdwrap_hist_event(uint32_t, uint32_t length, const void *record) {
    FUZZ_CHECK(record != nullptr || length == 0, "history record without bytes");
    std::vector<uint8_t> copy(length);
    if (length > 0) std::memcpy(copy.data(), record, length);
    return 0;
}

// The platform keeps such a record unformatted and formats it when it is
// read: the module's statements, with the values the fuzzer drives through
// them, must read back as the line formatted at once.
int sdwrap_hist_event_vformat(uint32_t, uint32_t, const char *format, va_list args) {
    FUZZ_CHECK(format != nullptr, "history line without a format");
    char now[platform::trace::kTraceTextSize];
    va_list copy;
    va_copy(copy, args);
    if (std::vsnprintf(now, sizeof(now), format, copy) < 0) now[0] = '\0';
    va_end(copy);
    platform::trace::FormatPlan plan;
    if (platform::trace::plan_format(format, std::strlen(format), &plan)) {
        uint8_t bytes[platform::trace::kMaxArgumentBytes];
        const size_t length = platform::trace::encode_arguments(plan, args, bytes);
        std::string later;
        FUZZ_CHECK(platform::trace::render_deferred(format, std::strlen(format), bytes, length, &later),
                   "a deferred line renders");
        FUZZ_CHECK(later == now, "a deferred line reads back as the line formatted at once");
    }
    return 0;
}

int sdwrap_chk_int(uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

int buginf(uint32_t, const sdwrap_dbg_modname_t *, uint32_t, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fuzzfake::format_and_drop(format, args);
    va_end(args);
    return 0;
}

int cmi_req_resp(uint32_t opcode, uint32_t msg_type, const void *request, void **reply, uint32_t *length, uint32_t,
                 uint32_t, uint32_t, mts_queue_handle_t, uint32_t) {
    FUZZ_CHECK(length != nullptr, "cmi_req_resp without a length");
    FUZZ_CHECK(*length <= CMI_MAX_PAYLOAD, "request longer than the channel carries");
    FUZZ_CHECK(request != nullptr || *length == 0, "request length without request bytes");
    FUZZ_CHECK(reply == nullptr || *reply == nullptr, "reply slot must point at a null pointer");

    fuzzfake::ChannelCall call;
    call.opcode = opcode;
    call.msg_type = msg_type;
    call.length_in = *length;
    if (*length > 0) call.request.assign(static_cast<const char *>(request), *length);
    call.reply_wanted = reply != nullptr;

    std::string answer;
    if (!state().fixed_replies.empty()) {
        call.result = 0;
        answer = state().fixed_replies.front();
        state().fixed_replies.pop_front();
    } else {
        call.result = fuzzfake::scripted_result();
        if (reply != nullptr) answer = fuzzfake::scripted_reply(*length);
    }
    if (reply != nullptr && !answer.empty()) {
        // Exactly the reply's size: a read past it is a finding.
        void *buffer = std::malloc(answer.size());
        FUZZ_CHECK(buffer != nullptr, "out of memory in the fake channel");
        std::memcpy(buffer, answer.data(), answer.size());
        *reply = buffer;
    }
    *length = reply != nullptr ? static_cast<uint32_t>(answer.size()) : 0;
    call.reply_length = *length;
    state().calls.push_back(std::move(call));
    return state().calls.back().result;
}

int sysmgr_srv_uuid_name_get(uint32_t, const char **name) {
    FUZZ_CHECK(name != nullptr, "name lookup without a result slot");
    switch (fuzzfake::next_u8() % 3) {
    case 1: {
        FuzzInput *in = state().script;
        const std::string_view bytes = in->bytes(in->u16() % 400);
        std::vector<char> &held = state().service_name;
        held.assign(bytes.begin(), bytes.end());
        held.push_back('\0');
        held.shrink_to_fit();
        *name = held.data();
        return 0;
    }
    case 2:
        return 0;
    default:
        return 1;
    }
}

int uriutil_uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags) {
    FUZZ_CHECK(uri != nullptr && path != nullptr && path_size > 0, "URI conversion with bad arguments");
    FUZZ_CHECK(flags == 0, "URI conversion with flags");
    const size_t uri_length = std::strlen(uri);  // a URI without its NUL is a finding here
    switch (fuzzfake::next_u8() % 4) {
    case 0:
        std::snprintf(path, path_size, "%.*s", static_cast<int>(uri_length), uri);
        return 0;
    case 1: {
        const int code = fuzzfake::next_u8();
        return code == 0 ? 1 : code;
    }
    case 2: {
        FuzzInput *in = state().script;
        const size_t n = in->u16() % path_size;
        const std::string bytes = in->padded(n);
        std::memcpy(path, bytes.data(), n);
        path[n] = '\0';
        return 0;
    }
    default:
        std::memset(path, 'x', path_size - 1);
        path[path_size - 1] = '\0';
        return 0;
    }
}

int64_t vorlan_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max) {
    FUZZ_CHECK(key != nullptr && min <= fallback && fallback <= max, "setting asked with a bad range");
    for (const auto &entry : state().settings) {
        if (entry.first == key) return entry.second >= min && entry.second <= max ? entry.second : fallback;
    }
    return fallback;
}

int register_mib(const char *, const struct variable *, size_t, size_t, const oid *, size_t) { return 0; }

int unregister_mib(oid *, size_t) { return 0; }

// Alarms never fire in a fuzz run: a withdrawal stays outstanding (bounded).
unsigned int snmp_alarm_register(unsigned int, unsigned int, SNMPAlarmCallback *, void *) { return 1; }

void snmp_alarm_unregister(unsigned int) {}

// Nor does the completions' alarm: no notification is ever built or sent.
unsigned int snmp_alarm_register_hr(struct timeval, unsigned int, SNMPAlarmCallback *, void *) { return 1; }

netsnmp_variable_list *snmp_varlist_add_variable(netsnmp_variable_list **, const oid *, size_t, u_char, const void *,
                                                 size_t) {
    return nullptr;
}

void snmp_free_varbind(netsnmp_variable_list *) {}

void send_v2trap(netsnmp_variable_list *) {}

int snmp_get_do_debugging(void) { return 0; }

void debugmsgtoken(const char *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fuzzfake::format_and_drop(format, args);
    va_end(args);
}

void debugmsg(const char *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fuzzfake::format_and_drop(format, args);
    va_end(args);
}

void snmp_set_detail(const char *text) { FUZZ_CHECK(text != nullptr && std::strlen(text) < 4096, "detail text"); }

int snmp_oid_compare(const oid *a, size_t a_length, const oid *b, size_t b_length) {
    const size_t n = a_length < b_length ? a_length : b_length;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a_length == b_length) return 0;
    return a_length < b_length ? -1 : 1;
}

// The agent's handler chain: no subtree is registered here, so the module
// puts its read-failure handler nowhere; the rest is there for the link.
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

int netsnmp_request_set_error(netsnmp_request_info *, int error_value) { return error_value; }

int snmp_log(int, const char *, ...) { return 0; }

}  // extern "C"
