// Reading inventories: plain ones here, Ansible ones through
// ansible-inventory; see inventory.h.
#include "inventory.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "ansible_inventory.h"

namespace imagecheck {

namespace {

// Gathers agents from plain files and then from Ansible sources into one list without duplicates.
// A plain file is read whole, cut into lines and split into words, the first being the agent and
// the rest its options. Errors travel as strings, empty for success, and the first one ends the
// reading.
std::string read_file(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read the inventory " + path + ": " + std::strerror(errno);
    std::string out;
    char buffer[65536];
    // The last read usually comes up short and fails, yet gcount still holds its bytes; without
    // that test the tail of the file would be lost. The size is tested per chunk, so memory stays
    // within one buffer of the limit.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        out.append(buffer, static_cast<size_t>(in.gcount()));
        if (out.size() > kMaxInventoryBytes)
            return "the inventory " + path + " is larger than " + std::to_string(kMaxInventoryBytes / (1024 * 1024)) +
                   " MiB";
    }
    *text = std::move(out);
    return "";
}

}  // namespace

// Quotes may open inside a word and are dropped, so a"b c"d gives the one word ab cd. There is no
// escape character: a backslash is kept as it is. Returns false when a quote is still open at the
// end of the line.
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
            // Set even before a character follows, so that "" counts as an empty word instead of
            // vanishing.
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
        // Only a '#' at the start of the first word makes a comment; further along the line it is
        // part of an ordinary word.
        if (words.empty() || words[0].rfind('#', 0) == 0) continue;
        if (words[0].empty()) return where + " names an empty agent";
        for (const std::string &w : words)
            for (unsigned char c : w)
                if (c < 0x20 || c == 0x7f) return where + " holds a control character";
        if (words[0][0] == '-')
            return where + " starts with an option: write the agent first, then its net-snmp options";
        // Tested before the append, so exactly kMaxAgents agents are still accepted.
        if (agents->size() >= kMaxAgents) return origin + " names more than " + std::to_string(kMaxAgents) + " agents";
        AgentTarget t;
        t.name = words[0];
        t.address = words[0];
        t.options.assign(words.begin() + 1, words.end());
        agents->push_back(std::move(t));
    }
    return "";
}

InventoryResult read_inventories(const InventoryRequest &request) {
    InventoryResult result;
    std::set<std::string> seen;
    auto add = [&](std::vector<AgentTarget> agents) {
        // The first entry with a given name and address wins, and the options of a later one are
        // dropped with it. Plain names cannot contain the '\n' that separates the two, since
        // control characters are refused.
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
    if (!request.ansible.empty()) {
        AnsibleRequest ansible;
        ansible.sources = request.ansible;
        ansible.groups = request.groups;
        ansible.address_var = request.address_var;
        ansible.stop = request.stop;
        AnsibleResult read = read_ansible_inventories(ansible);
        // Warnings and the stopped flag are copied before the error is tested, so the caller gets
        // them on failure too.
        result.warnings = std::move(read.warnings);
        result.stopped = read.stopped;
        if (result.error = read.error; !result.error.empty()) return result;
        if (read.agents.empty()) result.note = read.note;
        add(std::move(read.agents));
    }
    // The limit in parse_plain_inventory holds per file; this one covers the sum of all sources,
    // after duplicates are gone.
    if (result.agents.size() > kMaxAgents) result.error = "more than " + std::to_string(kMaxAgents) + " agents";
    // A note about one empty source matters only when no source gave an agent.
    if (!result.agents.empty()) result.note.clear();
    return result;
}

}  // namespace imagecheck
