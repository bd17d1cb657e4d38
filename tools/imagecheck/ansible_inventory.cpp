// Ansible inventories through ansible-inventory; see ansible_inventory.h.
#include "ansible_inventory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "inventory.h"
#include "log_line.h"

namespace imagecheck {

namespace {

using nlohmann::json;

// What ansible-inventory is told besides the sources, through its
// environment: a source no plugin can read, or an undefined group, ends the
// run with Ansible's reason instead of an empty inventory and a warning; no
// warning about a missing localhost or a missing inventory; no colour.
const std::vector<std::string> kAnsibleEnvironment = {
    "ANSIBLE_INVENTORY_UNPARSED_FAILED=True",
    "ANSIBLE_INVENTORY_ANY_UNPARSED_IS_FAILED=True",
    "ANSIBLE_INVENTORY_UNPARSED_WARNING=False",
    "ANSIBLE_LOCALHOST_WARNING=False",
    "ANSIBLE_NOCOLOR=True",
    "ANSIBLE_FORCE_COLOR=False",
};

constexpr size_t kAnsibleColumns = 80;  // its width when its stdout is no terminal

// The result points into the document, which must outlive it. A value that is no object gives null
// just like a missing name, so callers need not check the type first.
const json *member(const json &object, const std::string &name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing field or one that is not an array counts as an empty list, and entries that are not
// strings are skipped.
std::vector<std::string> names_in(const json &group, const char *field) {
    std::vector<std::string> out;
    if (const json *list = member(group, field); list != nullptr && list->is_array())
        for (const json &name : *list)
            if (name.is_string()) out.push_back(name.get<std::string>());
    return out;
}

// Every group of the tree under "all", each once, in the order the tree
// lists them (depth first), and every host in that order.
struct Tree {
    std::vector<std::string> groups;
    std::vector<std::string> hosts;
};

// Uses its own stack instead of recursion, so deep nesting costs no call stack.
Tree walk(const json &doc, const std::string &top) {
    Tree tree;
    std::set<std::string> seen_groups, seen_hosts;
    std::vector<std::string> pending = {top};
    while (!pending.empty()) {
        const std::string group = pending.back();
        pending.pop_back();
        // A group reached through several parents is expanded at its first visit only, which also
        // ends the walk when groups contain each other.
        if (!seen_groups.insert(group).second) continue;
        // Recorded before its body is looked up, so a group the document mentions only as a child
        // can still be asked for by name.
        tree.groups.push_back(group);
        const json *g = member(doc, group);
        if (g == nullptr) continue;  // a group with neither hosts nor children is not printed
        for (const std::string &h : names_in(*g, "hosts"))
            if (seen_hosts.insert(h).second) tree.hosts.push_back(h);
        const std::vector<std::string> children = names_in(*g, "children");
        // Pushed in reverse because the stack pops from the end: for children a, b the stack ends
        // in b, a, so a and everything below it come before b.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return tree;
}

// One variable of a host as text; "" when unset. Refuses what Ansible would
// evaluate later and ansible-inventory prints as it is.
std::string variable(const json &vars, const std::string &host, const std::string &name, std::string *error) {
    const json *v = member(vars, name);
    // An explicit null counts as unset, so the caller moves on to its next choice.
    if (v == nullptr || v->is_null()) return "";
    std::string text;
    if (v->is_string()) {
        text = v->get<std::string>();
    } else if (v->is_number() || v->is_boolean()) {
        // dump() gives the JSON spelling: the number 1161 becomes "1161" and a boolean "true" or
        // "false".
        text = v->dump();
    } else if (const json *plain = member(*v, "__ansible_unsafe"); plain != nullptr && plain->is_string()) {
        text = plain->get<std::string>();
    } else if (member(*v, "__ansible_vault") != nullptr) {
        *error = name + " of " + escaped_line(host) +
                 " is vault-encrypted, which ansible-inventory does not decrypt: keep secrets in net-snmp "
                 "hosts/ files or snmp.conf";
        return "";
    } else {
        *error = name + " of " + escaped_line(host) + " is a list or a mapping, not one value";
        return "";
    }
    // Runs on the text of every accepted form, including the __ansible_unsafe one. The text is
    // still returned beside the error, so the caller has to look at the error before using it.
    if (text.find("{{") != std::string::npos || text.find("{%") != std::string::npos)
        *error = name + " of " + escaped_line(host) + " is a template, which only a playbook run evaluates";
    return text;
}

std::string origin_of(const std::vector<std::string> &sources) {
    // One source is named as it is; for a and b the messages say "the Ansible inventories a, b".
    if (sources.size() == 1) return sources[0];
    std::string out = "the Ansible inventories";
    for (size_t i = 0; i < sources.size(); ++i) out += (i == 0 ? " " : ", ") + sources[i];
    return out;
}

std::string joined(const std::vector<std::string> &messages) {
    std::string out;
    for (const std::string &m : messages) out += (out.empty() ? "" : "; ") + m;
    return out;
}

}  // namespace

// Works on physical lines: one that begins with a known marker opens a message, and others are
// joined to the message before them. Blank lines are dropped, and text before the first marker
// still forms a message.
std::vector<std::string> ansible_messages(const std::string &errors) {
    std::vector<std::string> out;
    size_t start = 0, last_width = 0;
    while (start < errors.size()) {
        size_t end = errors.find('\n', start);
        // The last line may lack a newline. start then moves one past the end, which stops the
        // loop.
        if (end == std::string::npos) end = errors.size();
        std::string line = errors.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos) continue;
        // rfind with position 0 matches only at the start of the line, so a marker that is
        // indented or in mid-sentence does not open a message.
        bool opens = false;
        for (const char *start_word : {"[WARNING]:", "[DEPRECATION WARNING]:", "[ERROR]:", "ERROR!"})
            opens = opens || line.rfind(start_word, 0) == 0;
        if (opens || out.empty()) {
            out.push_back(line);
            // This is the width of the last printed line, not of the joined message, since the
            // wrap test concerns that line alone.
            last_width = line.size();
            continue;
        }
        // Ansible wraps its messages to 80 columns (Python's textwrap): at a
        // space, which the wrap drops; after a hyphen; or inside a word
        // longer than a line, which fills the line
        const bool inside_word = out.back().back() == '-' || last_width == kAnsibleColumns;
        // "cannot" followed by "read" becomes "cannot read", while "host-" followed by "name"
        // becomes "host-name". Leading spaces of the continuation are dropped either way.
        out.back() += (inside_word ? "" : " ") + line.substr(text);
        last_width = line.size();
    }
    return out;
}

// Chooses the host names first, then builds one target per chosen host. A refusal can come after
// some targets were appended, so the caller must discard them.
std::string ansible_agents(const std::string &list_json, const std::string &origin,
                           const std::vector<std::string> &wanted, const std::string &address_var,
                           std::vector<AgentTarget> *agents, std::string *note) {
    // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
    // a refusal.
    const json doc = json::parse(list_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "ansible-inventory printed no inventory for " + origin;
    const json *meta = member(doc, "_meta");
    const json *hostvars = meta == nullptr ? nullptr : member(*meta, "hostvars");
    // Declared outside the loop because vars below may be a reference to it.
    const json no_vars = json::object();

    const Tree everything = walk(doc, "all");
    // Only a filter: the order comes from the walk from "all", so a host in two requested groups
    // is listed once and the order of the requests has no effect.
    std::set<std::string> selected;
    if (wanted.empty()) selected.insert(everything.hosts.begin(), everything.hosts.end());
    for (const std::string &group : wanted) {
        if (std::find(everything.groups.begin(), everything.groups.end(), group) == everything.groups.end()) {
            // The set sorts the names for the message. "all" and "ungrouped" are left out of it,
            // though they can be asked for when the tree holds them.
            std::set<std::string> known(everything.groups.begin(), everything.groups.end());
            std::string list;
            for (const std::string &name : known)
                if (name != "all" && name != "ungrouped") list += (list.empty() ? "" : ", ") + escaped_line(name);
            return origin + " has no group '" + escaped_line(group) + "' (its groups: " +
                   (list.empty() ? "none" : list) + ")";
        }
        const Tree below = walk(doc, group);
        selected.insert(below.hosts.begin(), below.hosts.end());
    }

    for (const std::string &host : everything.hosts) {
        if (selected.count(host) == 0) continue;
        if (host.empty()) return origin + " lists a host with no name";
        const json *found = hostvars == nullptr ? nullptr : member(*hostvars, host);
        const json &vars = found == nullptr ? no_vars : *found;
        std::string error;
        // All lookups of one host share the error. Once one is refused, the later ones return ""
        // without looking, so the first reason survives and a single check after the last lookup
        // is enough. Variables that are not looked up cannot cause a refusal: a vaulted
        // ansible_host does no harm when imagecheck_agent is set.
        auto var = [&](const std::string &name) { return error.empty() ? variable(vars, host, name, &error) : ""; };
        std::string address = address_var.empty() ? "" : var(address_var);
        if (address.empty()) address = var("imagecheck_agent");
        if (address.empty()) {
            address = var("ansible_host");
            if (address.empty()) address = host;
            // The port is read only in this branch; an address from address_var or
            // imagecheck_agent is used as written, and has to carry its own port.
            const std::string port = var("snmp_port");
            if (!port.empty())
                address = address.find(':') != std::string::npos ? "udp6:[" + address + "]:" + port
                                                                  : address + ":" + port;
        }
        AgentTarget t;
        t.name = host;
        t.address = address;
        const std::string options = var("imagecheck_snmp_options");
        // Has to come before options is split, because a refused variable may have left text in
        // it.
        if (!error.empty()) return origin + ": " + error;
        if (!split_words(options, &t.options))
            return origin + ": imagecheck_snmp_options of " + escaped_line(host) + " has an unclosed quote";
        // Tested before the append, so the list does not grow past the limit.
        if (agents->size() >= kMaxAgents) return origin + " selects more than " + std::to_string(kMaxAgents) + " agents";
        agents->push_back(std::move(t));
    }
    // Selecting nothing is not a refusal: the reason goes into the note and the return value stays
    // empty.
    if (agents->empty())
        *note = everything.hosts.empty() ? origin + " lists no hosts" : origin + ": no host in the groups asked for";
    return "";
}

AnsibleResult read_ansible_inventories(const AnsibleRequest &request) {
    AnsibleResult result;
    // No sources means nothing was asked for, so the program is not started and the result has no
    // error.
    if (request.sources.empty()) return result;
    const std::string origin = origin_of(request.sources);
    ChildRequest child;
    child.argv = {kAnsibleInventoryProgram, "--list"};
    for (const std::string &source : request.sources) {
        // Checked before the run so that a mistyped path is reported with the system's reason. It
        // also means that a source must exist as a path; an inline host list is refused here.
        struct stat st {};
        if (stat(source.c_str(), &st) != 0) {
            result.error = "cannot read the inventory " + source + ": " + std::strerror(errno);
            return result;
        }
        // one argument each, in the form no path can turn into an option
        child.argv.push_back("--inventory=" + source);
    }
    child.env = kAnsibleEnvironment;
    child.seconds = request.seconds;
    child.max_output = kMaxAnsibleListBytes;
    child.stop = request.stop;

    const ChildResult run = run_child(child);
    // Needed by both outcomes: a timeout or a refusal quotes these messages in its error, and a
    // good run passes them on as warnings.
    const std::vector<std::string> messages = ansible_messages(run.errors);
    const std::string says = messages.empty() ? "" : ": " + joined(messages);
    // The order sets which reason is reported. A program that never started comes first, then the
    // runs cut short, and the exit status last, so it is blamed only when no other cause applies.
    if (run.spawn_errno == ENOENT) {
        result.error = "cannot read " + origin + ": " + kAnsibleInventoryProgram +
                       " is not installed (it comes with the Debian package ansible-core)";
    } else if (run.spawn_errno != 0) {
        result.error = std::string("cannot run ") + kAnsibleInventoryProgram + ": " + std::strerror(run.spawn_errno);
    } else if (run.stopped) {
        result.stopped = true;
        result.error = std::string(kAnsibleInventoryProgram) + " was interrupted";
    } else if (run.timed_out) {
        result.error = std::string(kAnsibleInventoryProgram) + " did not list " + origin + " within " +
                       std::to_string(static_cast<long>(request.seconds)) + " s" + says;
    } else if (run.too_much) {
        result.error = std::string(kAnsibleInventoryProgram) + " printed more than " +
                       std::to_string(kMaxAnsibleListBytes / (1024 * 1024)) + " MiB for " + origin;
    } else if (run.exit_status != 0) {
        result.error = std::string(kAnsibleInventoryProgram) + " refused " + origin +
                       (run.signal != 0 ? " (ended by signal " + std::to_string(run.signal) + ")"
                                        : " (exit status " + std::to_string(run.exit_status) + ")") +
                       says;
    }
    // Output is parsed only after a run without any of the errors above, so a partial listing is
    // never taken for an inventory.
    if (!result.error.empty()) return result;
    // Set before the parse, so the warnings are there even if the document is refused.
    result.warnings = messages;
    result.error = ansible_agents(run.output, origin, request.groups, request.address_var, &result.agents, &result.note);
    // Drops the targets appended before the refusal, so an error never comes with a partial list.
    if (!result.error.empty()) result.agents.clear();
    return result;
}

}  // namespace imagecheck
