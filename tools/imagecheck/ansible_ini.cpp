// Ansible's INI inventory form; see inventory.h.
//
//     host1 ansible_host=10.0.0.1        hosts before any section are "ungrouped"
//     [routers]
//     r[01:20].example.net snmp_port=1161
//     [routers:vars]
//     imagecheck_snmp_options="-v3 -l authPriv -u ops"
//     [core:children]
//     routers
#include <sstream>

#include "inventory.h"
#include "log_line.h"

namespace imagecheck {

namespace {

// Reads the text line by line, with the current section kind and group as the state that carries
// over from one line to the next. A header in brackets changes that state; other lines are split
// into words and stored as hosts, group variables or child groups according to it. Names pass
// through valid_name and name=value words through read_vars before they are used. The first
// problem ends the read and comes back as a message with the origin; an empty string means
// success. The inventory is filled along the way, so after a refusal it holds whatever earlier
// lines gave.
bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 255) return false;
    // The unsigned type matters: bytes above 0x7f, as in UTF-8 names, would be negative in a
    // signed char and fail the first comparison.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == '=' || c == '#' || c == ';') return false;
    return true;
}

// key=value words into `vars`; false when a word has no '='.
bool read_vars(const std::vector<std::string> &words, size_t from, std::map<std::string, std::string> *vars) {
    for (size_t i = from; i < words.size(); ++i) {
        // The split is at the first '=', so a value may hold more of them: a=b=c stores "b=c"
        // under a. A word starting with '=' has no name and is refused.
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) return false;
        (*vars)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

}  // namespace

std::string parse_ansible_ini(const std::string &text, const std::string &origin, AnsibleInventory *inv) {
    enum class Section { hosts, vars, children } section = Section::hosts;
    std::string group = "ungrouped";
    inv->groups["all"];
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = origin + " line " + std::to_string(number);
        if (line.size() > kMaxLineBytes) return where + " is longer than " + std::to_string(kMaxLineBytes) + " bytes";
        // getline strips only the newline, so a file with CRLF endings leaves '\r' on its lines
        // and must pass here.
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) return where + " holds a control character";
        std::vector<std::string> words;
        if (!split_words(line, &words)) return where + " has an unclosed quote";
        if (words.empty() || words[0][0] == '#' || words[0][0] == ';') continue;

        if (words[0][0] == '[' && words.size() == 1 && words[0].back() == ']') {
            const std::string header = words[0].substr(1, words[0].size() - 2);
            const size_t colon = header.find(':');
            // Without a colon, find gives npos and substr takes the whole header. [routers:vars]
            // gives group "routers" and kind "vars".
            group = header.substr(0, colon);
            const std::string kind = colon == std::string::npos ? "" : header.substr(colon + 1);
            if (!valid_name(group)) return where + ": '" + escaped_line(header) + "' is not a group name";
            if (kind.empty()) section = Section::hosts;
            else if (kind == "vars") section = Section::vars;
            else if (kind == "children") section = Section::children;
            else return where + ": [" + escaped_line(header) + "] is neither :vars nor :children";
            // Creates the group even when no lines follow its header.
            inv->groups[group];
            continue;
        }
        switch (section) {
        case Section::hosts: {
            std::vector<std::string> hosts;
            if (!valid_name(words[0]) || !expand_host_pattern(words[0], kMaxAgents, &hosts))
                return where + ": '" + escaped_line(words[0]) + "' is not a host name or range such as r[01:20]";
            std::map<std::string, std::string> vars;
            if (!read_vars(words, 1, &vars)) return where + ": host variables are written name=value";
            // The variables were read once and go to each host of the range. For a host named
            // before, an equal name is overwritten and its other variables stay.
            for (const std::string &h : hosts) {
                inv->add_host(group, h);
                for (const auto &[k, v] : vars) inv->host_vars[h][k] = v;
            }
            if (inv->host_order.size() > kMaxAgents)
                return origin + " names more than " + std::to_string(kMaxAgents) + " hosts";
            break;
        }
        case Section::vars:
            if (!read_vars(words, 0, &inv->groups[group].vars)) return where + ": group variables are written name=value";
            break;
        case Section::children:
            if (words.size() != 1 || !valid_name(words[0]))
                return where + ": a :children section lists one group name per line";
            if (words[0] == group) return where + ": group " + escaped_line(group) + " is its own child";
            inv->groups[group].children.push_back(words[0]);
            // Makes the child a known group even if it has no section of its own.
            inv->groups[words[0]];
            break;
        }
    }
    return "";
}

}  // namespace imagecheck
