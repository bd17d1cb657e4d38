// Fuzz target: the imagecheck command's inventories (parse_plain_inventory,
// parse_ansible_ini, parse_ansible_yaml, select_agents).
//
// Input: u8 form (0 plain, 1 Ansible INI, 2 Ansible YAML), u8 % 3 groups
// asked for, each u8 length and that many bytes, then the file's text.
//
// Properties: every agent has a name and an address; no more than kMaxAgents; each Ansible agent is a host of the
// inventory and appears once; a refusal says why in one line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "inventory.h"

using namespace imagecheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    const unsigned form = in.u8() % 3;
    std::vector<std::string> groups;
    for (unsigned n = in.u8() % 3; n > 0; --n) groups.emplace_back(in.bytes(in.u8()));
    const std::string text(in.rest());

    std::vector<AgentTarget> agents;
    std::string error;
    AnsibleInventory inv;
    if (form == 0) {
        error = parse_plain_inventory(text, "inv", &agents);
    } else {
        error = form == 1 ? parse_ansible_ini(text, "inv", &inv) : parse_ansible_yaml(text, "inv", &inv);
        std::string note;
        if (error.empty()) error = select_agents(inv, "inv", groups, "", &agents, &note);
    }
    if (!error.empty()) {
        FUZZ_CHECK(error.find('\n') == std::string::npos, "a refusal is one line");
        return 0;
    }
    FUZZ_CHECK(agents.size() <= kMaxAgents, "at most kMaxAgents agents");
    std::set<std::string> names;
    for (const AgentTarget &a : agents) {
        FUZZ_CHECK(!a.name.empty() && !a.address.empty(), "an agent has a name and an address");
        if (form != 0) {
            FUZZ_CHECK(inv.host_vars.count(a.name) == 1, "an Ansible agent is a host of the inventory");
            FUZZ_CHECK(names.insert(a.name).second, "a host appears once");
        }
    }
    return 0;
}
