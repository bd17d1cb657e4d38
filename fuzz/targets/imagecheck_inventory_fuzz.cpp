// Fuzz target: the imagecheck command's inventories (parse_plain_inventory)
// and the agents of an `ansible-inventory --list` document (ansible_agents).
//
// Input: u8 form (0 plain, 1 ansible-inventory JSON), u8 % 3 groups asked
// for, each u8 length and that many bytes, then the file's or the
// document's text.
//
// Properties: every agent has a name and an address; no more than kMaxAgents; each Ansible agent appears once; a
// refusal says why in one line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ansible_inventory.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "inventory.h"

using namespace imagecheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    const unsigned form = in.u8() % 2;
    std::vector<std::string> groups;
    for (unsigned n = in.u8() % 3; n > 0; --n) groups.emplace_back(in.bytes(in.u8()));
    const std::string text(in.rest());

    std::vector<AgentTarget> agents;
    std::string error, note;
    if (form == 0) error = parse_plain_inventory(text, "inv", &agents);
    else error = ansible_agents(text, "inv", groups, "", &agents, &note);
    if (!error.empty()) {
        FUZZ_CHECK(error.find('\n') == std::string::npos, "a refusal is one line");
        return 0;
    }
    FUZZ_CHECK(agents.size() <= kMaxAgents, "at most kMaxAgents agents");
    std::set<std::string> names;
    for (const AgentTarget &a : agents) {
        FUZZ_CHECK(!a.name.empty() && !a.address.empty(), "an agent has a name and an address");
        if (form != 0) FUZZ_CHECK(names.insert(a.name).second, "a host appears once");
    }
    return 0;
}
