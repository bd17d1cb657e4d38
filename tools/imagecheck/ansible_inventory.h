// Ansible inventories as Ansible itself reads them: `ansible-inventory
// --list` (ansible-core) reads every --ansible source (INI and YAML files,
// folders with group_vars/ and host_vars/, whole-file vaults, inventory
// plugins and scripts, with its own ansible.cfg) and prints one JSON
// document; the agents come from that document, so imagecheck sees the
// hosts and variables every Ansible command sees.
//
// From the document: the hosts of the groups asked for and of their
// children, through the group tree under "all" (none asked for: every
// host), in the order the tree lists them. A host's variables are the ones
// Ansible resolved for it (group and host precedence, priorities, merge
// keys). Its agent is the variable named by `address_var`, else
// `imagecheck_agent`, else `ansible_host` (with `snmp_port` when set), else
// its name; `imagecheck_snmp_options` holds its own net-snmp options. A
// variable it uses that is vault-encrypted, a template, or a list or mapping
// is refused: ansible-inventory prints those unevaluated.
#ifndef TOOLS_IMAGECHECK_ANSIBLE_INVENTORY_H
#define TOOLS_IMAGECHECK_ANSIBLE_INVENTORY_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent_target.h"

namespace imagecheck {

constexpr const char *kAnsibleInventoryProgram = "ansible-inventory";
constexpr double kAnsibleInventorySeconds = 120;
constexpr size_t kMaxAnsibleListBytes = 256 * 1024 * 1024;

struct AnsibleRequest {
    std::vector<std::string> sources;  // files or folders, all read in one run
    std::vector<std::string> groups;
    std::string address_var;
    double seconds = kAnsibleInventorySeconds;
    std::function<bool()> stop;  // true ends the run (Ctrl-C)
};

struct AnsibleResult {
    std::vector<AgentTarget> agents;
    std::string error;                  // refused: nothing else is used
    std::string note;                   // why no agent was selected, when none was
    std::vector<std::string> warnings;  // ansible-inventory's own, one message each
    bool stopped = false;
};

AnsibleResult read_ansible_inventories(const AnsibleRequest &request);

// The agents of `ansible-inventory --list` output; `origin` names the
// sources in messages. Returns the refusal, or "".
std::string ansible_agents(const std::string &list_json, const std::string &origin,
                           const std::vector<std::string> &groups, const std::string &address_var,
                           std::vector<AgentTarget> *agents, std::string *note);

// ansible-inventory's stderr as messages: a "[WARNING]: " or "ERROR! " line
// and the lines it wraps onto.
std::vector<std::string> ansible_messages(const std::string &errors);

}  // namespace imagecheck

#endif
