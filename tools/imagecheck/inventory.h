// The agents of a fleet run, read from inventory files:
//
// - plain: one agent per line, `AGENT [NET-SNMP OPTIONS]`, where AGENT is
//   what net-snmp's tools take ([transport:]host[:port], or the name of a
//   net-snmp hosts/ entry, which carries its own transport and
//   credentials); blank lines and lines starting with # are skipped; words
//   may be quoted with ' or ".
// - Ansible: whatever ansible-inventory reads, with the groups asked for
//   (ansible_inventory.h).
//
// A plain file is bounded (kMaxInventoryBytes, kMaxLineBytes per line) and
// at most kMaxAgents are taken in all; a file that breaks a rule is refused
// whole with its name, line and what to do. Called by the fleet command.
#ifndef TOOLS_IMAGECHECK_INVENTORY_H
#define TOOLS_IMAGECHECK_INVENTORY_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent_target.h"

namespace imagecheck {

constexpr size_t kMaxInventoryBytes = 8 * 1024 * 1024;
constexpr size_t kMaxLineBytes = 8192;
constexpr size_t kMaxAgents = 100000;

struct InventoryRequest {
    std::vector<std::string> plain;    // files
    std::vector<std::string> ansible;  // files or folders, as ansible-inventory takes them
    std::vector<std::string> groups;
    std::string address_var;
    std::function<bool()> stop;  // true ends the run of ansible-inventory (Ctrl-C)
};

struct InventoryResult {
    std::vector<AgentTarget> agents;    // in the inventories' order, each once
    std::string error;                  // a refused inventory: nothing else is used
    std::string note;                   // why no agent was selected, when none was
    std::vector<std::string> warnings;  // ansible-inventory's own
    bool stopped = false;               // interrupted while ansible-inventory ran
};

InventoryResult read_inventories(const InventoryRequest &request);

// Words of a line, with ' and " quoting; false on an unclosed quote.
bool split_words(const std::string &line, std::vector<std::string> *words);

// `origin` names the text in messages.
std::string parse_plain_inventory(const std::string &text, const std::string &origin,
                                  std::vector<AgentTarget> *agents);

}  // namespace imagecheck

#endif
