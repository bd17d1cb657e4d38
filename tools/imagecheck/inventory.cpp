// Reading inventories, plain ones, and choosing the agents of Ansible
// groups; see inventory.h. The INI and YAML forms are in ansible_ini.cpp and
// ansible_yaml.cpp.
#include "inventory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "log_line.h"

namespace imagecheck {

namespace {

std::string read_file(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read the inventory " + path + ": " + std::strerror(errno);
    std::string out;
    char buffer[65536];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        out.append(buffer, static_cast<size_t>(in.gcount()));
        if (out.size() > kMaxInventoryBytes)
            return "the inventory " + path + " is larger than " + std::to_string(kMaxInventoryBytes / (1024 * 1024)) +
                   " MiB";
    }
    *text = std::move(out);
    return "";
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool looks_like_yaml(const std::string &path, const std::string &text) {
    return ends_with(path, ".yml") || ends_with(path, ".yaml") || text.rfind("---", 0) == 0;
}

std::string var_or(const std::map<std::string, std::string> &vars, const std::string &name) {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
}

}  // namespace

void AnsibleInventory::add_host(const std::string &group, const std::string &host) {
    if (host_vars.emplace(host, std::map<std::string, std::string>{}).second) host_order.push_back(host);
    AnsibleGroup &g = groups[group];
    if (std::find(g.hosts.begin(), g.hosts.end(), host) == g.hosts.end()) g.hosts.push_back(host);
}

bool split_words(const std::string &line, std::vector<std::string> *words) {
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) return false;
    if (in_word) words->push_back(word);
    return true;
}

bool expand_host_pattern(const std::string &pattern, size_t limit, std::vector<std::string> *names) {
    const size_t open = pattern.find('[');
    if (open == std::string::npos) {
        if (pattern.find(']') != std::string::npos || names->size() >= limit) return false;
        names->push_back(pattern);
        return true;
    }
    const size_t close = pattern.find(']', open);
    if (close == std::string::npos) return false;
    const std::string range = pattern.substr(open + 1, close - open - 1);
    const size_t colon = range.find(':');
    if (colon == std::string::npos || range.find(':', colon + 1) != std::string::npos) return false;
    const std::string from = range.substr(0, colon), to = range.substr(colon + 1);
    const std::string head = pattern.substr(0, open), tail = pattern.substr(close + 1);
    auto all_digits = [](const std::string &s) {
        return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (all_digits(from) && all_digits(to)) {
        const long a = std::stol(from), b = std::stol(to);
        if (a > b || static_cast<size_t>(b - a) >= limit) return false;
        const size_t width = from.size() > 1 && from[0] == '0' ? from.size() : 0;  // r[01:10] keeps two digits
        for (long n = a; n <= b; ++n) {
            std::string number = std::to_string(n);
            if (number.size() < width) number.insert(0, width - number.size(), '0');
            if (!expand_host_pattern(head + number + tail, limit, names)) return false;
        }
        return true;
    }
    if (from.size() == 1 && to.size() == 1 && std::islower(static_cast<unsigned char>(from[0])) &&
        std::islower(static_cast<unsigned char>(to[0])) && from[0] <= to[0]) {
        for (char c = from[0]; c <= to[0]; ++c)
            if (!expand_host_pattern(head + c + tail, limit, names)) return false;
        return true;
    }
    return false;
}

std::string parse_plain_inventory(const std::string &text, const std::string &origin,
                                  std::vector<AgentTarget> *agents) {
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = origin + " line " + std::to_string(number);
        if (line.size() > kMaxLineBytes) return where + " is longer than " + std::to_string(kMaxLineBytes) + " bytes";
        std::vector<std::string> words;
        if (!split_words(line, &words)) return where + " has an unclosed quote";
        if (words.empty() || words[0].rfind('#', 0) == 0) continue;
        if (words[0].empty()) return where + " names an empty agent";
        for (const std::string &w : words)
            for (unsigned char c : w)
                if (c < 0x20 || c == 0x7f) return where + " holds a control character";
        if (words[0][0] == '-')
            return where + " starts with an option: write the agent first, then its net-snmp options";
        if (agents->size() >= kMaxAgents) return origin + " names more than " + std::to_string(kMaxAgents) + " agents";
        AgentTarget t;
        t.name = words[0];
        t.address = words[0];
        t.options.assign(words.begin() + 1, words.end());
        agents->push_back(std::move(t));
    }
    return "";
}

std::string select_agents(const AnsibleInventory &inv, const std::string &origin,
                          const std::vector<std::string> &wanted, const std::string &address_var,
                          std::vector<AgentTarget> *agents, std::string *note) {
    // depth of each group below "all" (groups no one names as a child sit right under it)
    std::map<std::string, size_t> depth;
    std::set<std::string> is_child;
    for (const auto &[name, g] : inv.groups)
        for (const std::string &c : g.children) is_child.insert(c);
    std::vector<std::string> level;
    for (const auto &[name, g] : inv.groups)
        if (name != "all" && is_child.count(name) == 0) level.push_back(name);
    if (inv.groups.count("all") != 0)
        for (const std::string &c : inv.groups.at("all").children) level.push_back(c);
    depth["all"] = 0;
    for (size_t d = 1; !level.empty(); ++d) {
        if (d > kMaxGroupDepth) return origin + ": groups nest deeper than " + std::to_string(kMaxGroupDepth) + " (do children name each other?)";
        std::vector<std::string> next;
        for (const std::string &name : level) {
            if (depth.count(name) != 0 && depth[name] >= d) continue;
            depth[name] = d;
            auto it = inv.groups.find(name);
            if (it != inv.groups.end()) next.insert(next.end(), it->second.children.begin(), it->second.children.end());
        }
        level = std::move(next);
    }

    // the groups each host belongs to, through children too
    // (each group visited once per top group, so cycles and shared children cost no more)
    std::map<std::string, std::set<std::string>> member_of;
    for (const auto &[top, unused] : inv.groups) {
        std::set<std::string> visited;
        std::vector<std::string> pending = {top};
        while (!pending.empty()) {
            const std::string group = pending.back();
            pending.pop_back();
            auto it = inv.groups.find(group);
            if (it == inv.groups.end() || !visited.insert(group).second) continue;
            for (const std::string &h : it->second.hosts) member_of[h].insert(top);
            pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
        }
    }

    std::set<std::string> selected;
    if (wanted.empty()) {
        selected.insert(inv.host_order.begin(), inv.host_order.end());
    } else {
        for (const std::string &group : wanted) {
            if (group == "all") {
                selected.insert(inv.host_order.begin(), inv.host_order.end());
                continue;
            }
            if (inv.groups.count(group) == 0) {
                std::string known;
                for (const auto &[name, g] : inv.groups)
                    if (name != "all" && name != "ungrouped") known += (known.empty() ? "" : ", ") + name;
                return origin + " has no group '" + escaped_line(group) + "' (its groups: " +
                       (known.empty() ? "none" : known) + ")";
            }
            for (const auto &[host, groups] : member_of)
                if (groups.count(group) != 0) selected.insert(host);
        }
    }

    for (const std::string &host : inv.host_order) {
        if (selected.count(host) == 0) continue;
        // variables: all, parent groups, child groups, the host's own
        std::vector<std::pair<size_t, std::string>> ordered;
        for (const std::string &g : member_of[host]) ordered.emplace_back(depth.count(g) ? depth[g] : 1, g);
        std::sort(ordered.begin(), ordered.end());
        std::map<std::string, std::string> vars;
        if (inv.groups.count("all") != 0) vars = inv.groups.at("all").vars;
        for (const auto &[d, g] : ordered)
            for (const auto &[k, v] : inv.groups.at(g).vars) vars[k] = v;
        for (const auto &[k, v] : inv.host_vars.at(host)) vars[k] = v;

        AgentTarget t;
        t.name = host;
        std::string address = address_var.empty() ? "" : var_or(vars, address_var);
        if (address.empty()) address = var_or(vars, "imagecheck_agent");
        if (address.empty()) {
            address = var_or(vars, "ansible_host");
            if (address.empty()) address = host;
            const std::string port = var_or(vars, "snmp_port");
            if (!port.empty())
                address = address.find(':') != std::string::npos ? "udp6:[" + address + "]:" + port
                                                                  : address + ":" + port;
        }
        t.address = address;
        if (!split_words(var_or(vars, "imagecheck_snmp_options"), &t.options))
            return origin + ": imagecheck_snmp_options of " + escaped_line(host) + " has an unclosed quote";
        if (agents->size() >= kMaxAgents) return origin + " selects more than " + std::to_string(kMaxAgents) + " agents";
        agents->push_back(std::move(t));
    }
    if (agents->empty()) {
        *note = inv.host_order.empty() ? origin + " lists no hosts"
                                       : origin + ": no host in the groups asked for";
    }
    return "";
}

InventoryResult read_inventories(const InventoryRequest &request) {
    InventoryResult result;
    std::set<std::string> seen;
    auto add = [&](std::vector<AgentTarget> agents) {
        for (AgentTarget &a : agents)
            if (seen.insert(a.name + "\n" + a.address).second) result.agents.push_back(std::move(a));
    };
    for (const std::string &path : request.plain) {
        std::string text;
        if (result.error = read_file(path, &text); !result.error.empty()) return result;
        std::vector<AgentTarget> agents;
        if (result.error = parse_plain_inventory(text, path, &agents); !result.error.empty()) return result;
        if (agents.empty()) result.note = path + " lists no agents";
        add(std::move(agents));
    }
    for (const std::string &path : request.ansible) {
        std::string text;
        if (result.error = read_file(path, &text); !result.error.empty()) return result;
        AnsibleInventory inv;
        result.error = looks_like_yaml(path, text) ? parse_ansible_yaml(text, path, &inv)
                                                   : parse_ansible_ini(text, path, &inv);
        if (!result.error.empty()) return result;
        std::vector<AgentTarget> agents;
        std::string note;
        result.error = select_agents(inv, path, request.groups, request.address_var, &agents, &note);
        if (!result.error.empty()) return result;
        if (agents.empty()) result.note = note;
        add(std::move(agents));
    }
    if (result.agents.size() > kMaxAgents) result.error = "more than " + std::to_string(kMaxAgents) + " agents";
    if (!result.agents.empty()) result.note.clear();
    return result;
}

}  // namespace imagecheck
