// The agents of a fleet run, read from inventory files:
//
// - plain: one agent per line, `AGENT [NET-SNMP OPTIONS]`, where AGENT is
//   what net-snmp's tools take ([transport:]host[:port], or the name of a
//   net-snmp hosts/ entry, which carries its own transport and
//   credentials); blank lines and lines starting with # are skipped; words
//   may be quoted with ' or ".
// - Ansible, INI or YAML (YAML when the file ends in .yml or .yaml or starts
//   with ---): hosts, groups with their children and vars, host ranges such
//   as r[01:20]. `groups` selects the hosts of those groups and their
//   children (none: every host). A host's agent is the variable named by
//   `address_var`, else `imagecheck_agent`, else `ansible_host` (with
//   `snmp_port` when set), else its name; `imagecheck_snmp_options` holds
//   its own net-snmp options. Variables follow Ansible's order: all, then
//   parent groups, then child groups, then the host's own.
//
// Every input is bounded (kMaxInventoryBytes per file, kMaxLineBytes per
// line, kMaxAgents in all, kMaxGroupDepth of nesting); a file that breaks a
// rule is refused whole with its name, line and what to do. Pure apart from
// reading the files; called by the fleet command.
#ifndef TOOLS_IMAGECHECK_INVENTORY_H
#define TOOLS_IMAGECHECK_INVENTORY_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "agent_target.h"

namespace imagecheck {

constexpr size_t kMaxInventoryBytes = 8 * 1024 * 1024;
constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kMaxAgents = 100000;
constexpr size_t kMaxGroupDepth = 64;

struct InventoryRequest {
    std::vector<std::string> plain;    // files
    std::vector<std::string> ansible;  // files
    std::vector<std::string> groups;
    std::string address_var;
};

struct InventoryResult {
    std::vector<AgentTarget> agents;  // in file order, each host once
    std::string error;                // a refused file: nothing else is used
    std::string note;                 // why no agent was selected, when none was
};

InventoryResult read_inventories(const InventoryRequest &request);

// The parts, for the tests. `origin` names the text in messages.
struct AnsibleGroup {
    std::vector<std::string> hosts;
    std::vector<std::string> children;
    std::map<std::string, std::string> vars;
};
struct AnsibleInventory {
    std::vector<std::string> host_order;
    std::map<std::string, std::map<std::string, std::string>> host_vars;
    std::map<std::string, AnsibleGroup> groups;
    void add_host(const std::string &group, const std::string &host);
};

// Words of a line, with ' and " quoting; false on an unclosed quote.
bool split_words(const std::string &line, std::vector<std::string> *words);
// r[01:03] -> r01 r02 r03; [a:c] letters too; false on a bad pattern or
// more than `limit` names.
bool expand_host_pattern(const std::string &pattern, size_t limit, std::vector<std::string> *names);

std::string parse_plain_inventory(const std::string &text, const std::string &origin,
                                  std::vector<AgentTarget> *agents);
std::string parse_ansible_ini(const std::string &text, const std::string &origin, AnsibleInventory *inv);
std::string parse_ansible_yaml(const std::string &text, const std::string &origin, AnsibleInventory *inv);
// The agents of the selected groups. `note` says why none was selected.
std::string select_agents(const AnsibleInventory &inv, const std::string &origin,
                          const std::vector<std::string> &groups, const std::string &address_var,
                          std::vector<AgentTarget> *agents, std::string *note);

}  // namespace imagecheck

#endif
