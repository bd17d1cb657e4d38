// The platform and agent calls of the MIB module, faked for the fuzz
// harnesses of its handlers: the request channel, the service-name lookup and
// the URI conversion answer from a script (the fuzz input itself, read on
// demand at each call), the trace calls format their lines and drop them, and
// the agent's registration and debug calls do nothing. The indexed container
// is the platform's real one, linked beside this fake.
//
// Unlike the unit tests' fake, nothing here keeps a history across inputs
// and every buffer is exactly as large as its contents, so that
// AddressSanitizer sees a read one byte past a reply, a name or a path. Each
// fake checks the contract of its call (a reply slot that does not point at
// null, an oversized request, a URI without its NUL) and aborts when the
// module breaks it.
//
// One thread; the harness calls use_script() before each input.
#ifndef FUZZ_HARNESS_MODULE_FAKE_PLATFORM_H
#define FUZZ_HARNESS_MODULE_FAKE_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace fuzzfake {

// One request the module sent, and what the fake answered.
struct ChannelCall {
    uint32_t opcode = 0;
    uint32_t msg_type = 0;
    uint32_t length_in = 0;
    std::string request;  // the `length_in` bytes of the request
    bool reply_wanted = false;
    int result = 0;
    uint32_t reply_length = 0;
};

// Where the scripted answers come from until the next call; null: the
// channel answers CMI_ERR_NO_SERVICE, names are unknown, URIs fail.
// Also clears the recorded calls.
void use_script(FuzzInput *script);

// The next channel call answers 0 with exactly these bytes, before anything
// of the script is read. Harnesses use it to put module-static records into a
// known state at the start of each input.
void push_fixed_reply(const std::string &bytes);

// Channel calls since the last clear_calls() or use_script().
const std::vector<ChannelCall> &channel_calls();
void clear_calls();

// An integer platform setting as vorlan_setting_int answers it (unset keys
// answer their fallback). The module reads its settings once after load or
// after image_check_op_store_release().
void set_setting(const std::string &key, int64_t value);

}  // namespace fuzzfake

#endif
