// A fake of everything the module calls outside itself, for unit tests: the
// trace facility, the request channel, the service-name lookup, the URI
// conversion and the agent's registration and debug calls (its registry
// holds no subtree, so no handler is ever put into a chain). Every call is
// recorded in order; the channel, the name lookup and the URI conversion
// answer from scripts. The indexed container is the real one.
// Built with FAKE_PLATFORM_SPECIFIED_CALLS_ONLY it lacks the platform calls
// the module uses only where present (image_check_platform_options.h).
//
// The state outlives every static destructor of the test program: the
// module's unload routine runs after them, at exit, and still calls into the
// fake.
#ifndef IMAGECHECKMIB_TESTS_FAKE_PLATFORM_H
#define IMAGECHECKMIB_TESTS_FAKE_PLATFORM_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One trace call as the module made it.
struct HistoryEvent {
    uint32_t event_class;
    uint32_t length;
    uint32_t level;    // the level word of the record
    std::string text;  // the record's text up to its NUL, within `length`
};
struct DebugPrint {
    uint32_t flags;
    const void *modname;
    uint32_t unused;
    std::string format;  // the format as passed
    std::string text;    // the formatted line
};

// One request the module sent.
struct Request {
    uint32_t opcode;
    uint32_t msg_type;
    std::vector<uint8_t> payload;  // `*length` bytes of the request as sent
    bool reply_wanted;             // a reply slot was passed
    bool reply_slot_was_null;      // ... and it pointed at a null pointer
    uint32_t length_in;
    uint32_t args[5];  // positions 6 to 10
};

// What the next call of the channel answers.
struct Reply {
    int result = 0;
    bool buffer = true;          // hand back a reply buffer
    std::vector<uint8_t> bytes;  // its content; its size is the reply length
};

struct Registration {
    std::string module;
    const void *rows;
    size_t row_size;
    size_t row_count;
    std::vector<uint64_t> oid;
};

// A debug message through the agent's token debugging.
struct TokenDebug {
    std::string function;  // "debugmsgtoken" or "debugmsg"
    std::string token;
    std::string text;  // formatted
};

// One variable of a notification: its OID, type and value octets (an
// integer's as the agent holds it, a long).
struct Varbind {
    std::vector<uint64_t> oid;
    uint8_t type;
    std::vector<uint8_t> value;
    long integer;                  // the value of an integer type
    std::vector<uint64_t> objid;   // the value of an OBJECT IDENTIFIER
};

struct State {
    // Guards of the trace channels.
    bool history_on = true;
    bool print_on = true;
    std::vector<uint32_t> guard_levels_asked;
    // Every guard call with all its arguments, in order:
    // {class, level} for the history guard, {level, a, b, c} for the print
    // guard.
    std::vector<std::vector<uint32_t>> guard_calls;
    std::vector<HistoryEvent> history;
    std::vector<DebugPrint> prints;

    std::deque<Reply> replies;  // empty: the channel answers CMI_ERR_NO_SERVICE
    std::vector<Request> requests;
    int handed_reply_buffers = 0;

    int register_result = 0;
    std::vector<Registration> registrations;
    std::vector<std::vector<uint64_t>> unregistrations;
    bool agent_debugging = false;
    std::vector<TokenDebug> token_debug;
    std::vector<std::string> details;  // snmp_set_detail texts

    // Service names: identifier -> name; a missing identifier fails.
    std::vector<std::pair<uint32_t, std::string>> service_names;
    std::vector<uint32_t> service_names_asked;

    // URI conversion: answers with `uri_result`, writing `uri_path` (or the
    // URI itself when unset) into the buffer; records what it was given.
    int uri_result = 0;
    std::optional<std::string> uri_path;
    std::vector<std::string> uris_given;
    std::vector<uint32_t> uri_sizes_given;

    // Integer platform settings: key -> value; a key not listed is unset.
    // What the module asked is kept apart from `calls`.
    std::vector<std::pair<std::string, int64_t>> settings;
    std::vector<std::string> settings_asked;

    // Agent alarms: the registrations that are armed (id -> callback), the
    // next id handed out, and whether registrations fail (0 is returned).
    std::vector<std::pair<unsigned, void (*)(unsigned, void *)>> alarms;
    unsigned next_alarm = 1;
    bool alarm_refused = false;
    // Interval in milliseconds and flags of each registration, in order.
    std::vector<std::pair<long, unsigned>> alarm_intervals_ms;

    // Notifications handed to the agent (send_v2trap), each its variables
    // in order. Building a variable list fails while `varbind_refused`.
    std::vector<std::vector<Varbind>> notifications;
    bool varbind_refused = false;
    int live_varbinds = 0;  // variables allocated and not yet freed

    // Every platform call, by name, in order.
    std::vector<std::string> calls;
};

// The one state of the fake; reset() before each test.
State &state();
void reset();

// Reply buffers that the channel handed out since reset() and that are not
// released yet. Every buffer is allocated large enough for the allocator to
// map it on its own, so the allocator's count of mapped blocks tells how many
// are alive. Under AddressSanitizer the count stays 0 and the leak checker
// does this job.
int live_reply_buffers();

// Runs the callback of every armed alarm once, as the agent's main loop
// does when their time has come.
void fire_alarms();

// Trace text of every call, level and text, for compact assertions.
std::vector<std::pair<uint32_t, std::string>> history_lines();
std::vector<std::string> printed_lines();

}  // namespace fake

#endif
