// Inventories: plain lines with their options and refusals; Ansible
// inventories as ansible-inventory reads them (each case checked against
// ansible-inventory's own listing), the agents and variables taken from its
// document, and the bounds on running it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ansible_inventory.h"
#include "inventory.h"

namespace imagecheck {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<AgentTarget> &agents) {
    std::vector<std::string> out;
    for (const AgentTarget &a : agents) out.push_back(a.name + "=" + a.address);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PlainInventory, AgentsWithTheirOptions) {
    std::vector<AgentTarget> agents;
    const std::string text = "# core\n\nudp:10.0.0.1:1161 -v3 -u 'ops team'\n  r2\nrouter3 -c \"a b\"\n";
    ASSERT_EQ(parse_plain_inventory(text, "inv", &agents), "");
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].address, "udp:10.0.0.1:1161");
    EXPECT_EQ(agents[0].options, (std::vector<std::string>{"-v3", "-u", "ops team"}));
    EXPECT_EQ(agents[1].name, "r2");
    EXPECT_EQ(agents[2].options, (std::vector<std::string>{"-c", "a b"}));
}

TEST(PlainInventory, Refusals) {
    const struct {
        std::string text, error_part;
    } cases[] = {
        {"-c x r1\n", "inv line 1 starts with an option"},
        {"\"\" -c x\n", "inv line 1 names an empty agent"},
        {"r1\nr2 -c 'open\n", "inv line 2 has an unclosed quote"},
        {"r1\x1b[2J\n", "control character"},
        {std::string(kMaxLineBytes + 1, 'a') + "\n", "longer than"},
    };
    for (const auto &c : cases) {
        std::vector<AgentTarget> agents;
        EXPECT_NE(parse_plain_inventory(c.text, "inv", &agents).find(c.error_part), std::string::npos) << c.text;
    }
}

// A folder of its own for each test's inventory files.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "imagecheck-inventory-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
    }
    ~Folder() { fs::remove_all(root_); }
    std::string write(const std::string &relative, const std::string &text, fs::perms mode = fs::perms::owner_read |
                                                                                            fs::perms::owner_write) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, mode);
        return path.string();
    }
    std::string path(const std::string &relative) const { return (root_ / relative).string(); }

private:
    fs::path root_;
};

InventoryResult read_ansible(const std::vector<std::string> &sources, const std::vector<std::string> &groups = {},
                             const std::string &address_var = "") {
    InventoryRequest request;
    request.ansible = sources;
    request.groups = groups;
    request.address_var = address_var;
    return read_inventories(request);
}

// What ansible-inventory itself lists for `source`, with its default
// settings: each host with its ansible_host, or its name when it has none;
// and what it says on its error stream.
struct OwnListing {
    std::vector<std::string> agents;
    std::string errors;
};

OwnListing ansible_own_listing(const std::string &source, const std::string &errors_file) {
    OwnListing out;
    const std::string command = "ansible-inventory --list -i '" + source + "' 2>'" + errors_file + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {{"popen failed"}, ""};
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
    std::ifstream errors(errors_file);
    for (std::string line; std::getline(errors, line);) out.errors += line + " ";
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return {{"no JSON from ansible-inventory"}, out.errors};
    std::set<std::string> hosts;
    for (const auto &[name, group] : doc.items())
        if (name != "_meta" && group.contains("hosts"))
            for (const auto &h : group["hosts"]) hosts.insert(h.get<std::string>());
    for (const std::string &h : hosts) {
        const nlohmann::json vars = doc["_meta"]["hostvars"].value(h, nlohmann::json::object());
        out.agents.push_back(h + "=" + vars.value("ansible_host", h));
    }
    return out;
}

const bool kAnsibleInstalled = std::system("command -v ansible-inventory >/dev/null") == 0;

#define REQUIRE_ANSIBLE() \
    ASSERT_TRUE(kAnsibleInstalled) << "ansible-inventory is not on PATH: install the Debian package ansible-core"

// The ways a reading of its own once differed from Ansible's: each gives the
// hosts and addresses ansible-inventory gives, or, where Ansible cannot parse
// the file (it warns, and lists what it read before the fault), the refusal
// with Ansible's reason.
TEST(AnsibleInventory, AgreesWithAnsibleInventory) {
    REQUIRE_ANSIBLE();
    const struct {
        std::string name;
        std::map<std::string, std::string> files;
        std::string source;
        std::vector<std::string> agents;  // name=address, sorted, as Ansible lists them
        std::string error_part;           // when Ansible cannot parse the file: its reason
    } cases[] = {
        {"folder with group_vars and host_vars",
         {{"site/hosts", "[core]\nr1\nr2\n"},
          {"site/group_vars/core.yml", "ansible_host: 10.1.1.1\n"},
          {"site/host_vars/r2.yml", "ansible_host: 10.2.2.2\n"}},
         "site", {"r1=10.1.1.1", "r2=10.2.2.2"}, ""},
        {"spaces around = in :vars", {{"h.ini", "[core]\nr1\n[core:vars]\nansible_host = 10.0.0.7\n"}}, "h.ini",
         {"r1=10.0.0.7"}, ""},
        {"comment after host variables", {{"h.ini", "r1 ansible_host=10.0.0.8  # the first router\n"}}, "h.ini",
         {"r1=10.0.0.8"}, ""},
        {"backslash-escaped space", {{"h.ini", "r\\ 1 ansible_host=10.0.0.9\n"}}, "h.ini", {"r 1=10.0.0.9"}, ""},
        {"range with a step", {{"h.ini", "n[1:7:3] ansible_host=10.0.0.10\n"}}, "h.ini",
         {"n1=10.0.0.10", "n4=10.0.0.10", "n7=10.0.0.10"}, ""},
        // the port is Ansible's ansible_port (its own connection), not SNMP's
        {"host:port", {{"h.ini", "127.0.0.1:18410\n"}}, "h.ini", {"127.0.0.1=127.0.0.1"}, ""},
        {"ansible_group_priority",
         {{"p.yml", "g1:\n  vars: {ansible_group_priority: 10, ansible_host: 10.0.0.1}\n  hosts: {h: }\n"
                    "g2:\n  vars: {ansible_host: 10.0.0.2}\n  hosts: {h: }\n"}},
         "p.yml", {"h=10.0.0.1"}, ""},
        {"YAML merge key",
         {{"m.yml", "all:\n  hosts:\n    r1: &r1 {ansible_host: 10.0.0.11, note: first}\n"
                    "    r2:\n      <<: *r1\n      note: second\n"}},
         "m.yml", {"r1=10.0.0.11", "r2=10.0.0.11"}, ""},
        {"top-level key that is no group",
         {{"n.yml", "---\nnote: hello\nall:\n  hosts:\n    r1: {ansible_host: 10.0.0.12}\n"}}, "n.yml",
         {"r1=10.0.0.12"}, ""},
        {"undefined :children group", {{"h.ini", "r1\n[site:children]\nnope\n"}}, "h.ini", {"r1=r1"},
         "Section [site:children] includes undefined group: nope"},
        {".txt starting with ---", {{"h.txt", "---\nr1 ansible_host=10.0.0.13\n"}}, "h.txt", {},
         "Invalid host pattern '---' supplied"},
        {"host name with a semicolon", {{"h.ini", "r2;x ansible_host=10.0.0.14\n"}}, "h.ini", {"r2;x=10.0.0.14"}, ""},
        {"file name with a comma", {{"a,b.ini", "r1 ansible_host=10.0.0.15\n"}}, "a,b.ini", {"r1=10.0.0.15"}, ""},
        {"file name like an option", {{"-x.ini", "r1 ansible_host=10.0.0.16\n"}}, "-x.ini", {"r1=10.0.0.16"}, ""},
    };
    for (const auto &c : cases) {
        Folder folder;
        for (const auto &[relative, text] : c.files) folder.write(relative, text);
        const std::string source = folder.path(c.source);
        const InventoryResult got = read_ansible({source});
        const OwnListing ansible = ansible_own_listing(source, folder.path("errors"));
        EXPECT_EQ(ansible.agents, c.agents) << c.name << ": ansible-inventory's own listing";
        if (c.error_part.empty()) {
            EXPECT_EQ(got.error, "") << c.name;
            EXPECT_EQ(sorted(names_of(got.agents)), ansible.agents) << c.name;
        } else {
            EXPECT_NE(ansible.errors.find("Unable to parse " + source), std::string::npos) << ansible.errors;
            EXPECT_NE(ansible.errors.find(c.error_part), std::string::npos) << ansible.errors;
            EXPECT_TRUE(got.agents.empty()) << c.name;
            EXPECT_NE(got.error.find("ansible-inventory refused " + source), std::string::npos) << c.name << ": "
                                                                                                << got.error;
            EXPECT_NE(got.error.find(c.error_part), std::string::npos) << c.name << ": " << got.error;
        }
    }
}

const char *kIni = R"(# hosts before any group are ungrouped
lone ansible_host=10.9.9.9
[core]
c[1:2] snmp_port=1161
c3 imagecheck_agent=udp:10.0.0.3:2000
[core:vars]
ansible_host=10.0.0.100
imagecheck_snmp_options="-c core"
[edge]
e1 ansible_host=fe80::1 snmp_port=161
[site:children]
core
edge
[site:vars]
imagecheck_snmp_options="-c site"
[all:vars]
snmp_port=9999
)";

const char *kYaml = R"(---
all:
  hosts:
    lone: {ansible_host: 10.9.9.9}
  vars:
    snmp_port: 9999
  children:
    site:
      vars: {imagecheck_snmp_options: "-c site"}
      children:
        core:
          hosts:
            c[1:2]: {snmp_port: 1161}
            c3: {imagecheck_agent: "udp:10.0.0.3:2000"}
          vars:
            ansible_host: 10.0.0.100
            imagecheck_snmp_options: "-c core"
        edge:
          hosts:
            e1: {ansible_host: "fe80::1", snmp_port: 161}
)";

TEST(AnsibleInventory, IniAndYamlSelectTheSameAgents) {
    REQUIRE_ANSIBLE();
    const struct {
        std::vector<std::string> groups;
        std::vector<std::string> agents;
    } selections[] = {
        {{"core"}, {"c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000"}},
        {{"edge"}, {"e1=udp6:[fe80::1]:161"}},
        {{"site"}, {"c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000", "e1=udp6:[fe80::1]:161"}},
        {{"edge", "site"},
         {"c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000", "e1=udp6:[fe80::1]:161"}},
        {{}, {"lone=10.9.9.9:9999", "c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000",
              "e1=udp6:[fe80::1]:161"}},
    };
    Folder folder;
    for (const std::string &source : {folder.write("hosts.ini", kIni), folder.write("hosts.yml", kYaml)}) {
        for (const auto &s : selections) {
            const InventoryResult got = read_ansible({source}, s.groups);
            ASSERT_EQ(got.error, "") << source;
            EXPECT_EQ(sorted(names_of(got.agents)), sorted(s.agents))
                << source << " " << (s.groups.empty() ? "all" : s.groups[0]);
            for (const AgentTarget &a : got.agents) {
                // the child group's options win over the parent's
                const std::vector<std::string> expected =
                    a.name[0] == 'c' ? std::vector<std::string>{"-c", "core"}
                    : a.name == "e1" ? std::vector<std::string>{"-c", "site"} : std::vector<std::string>{};
                EXPECT_EQ(a.options, expected) << a.name;
            }
        }
    }
}

TEST(AnsibleInventory, SourcesReadTogetherAndGroupsNamed) {
    REQUIRE_ANSIBLE();
    Folder folder;
    const std::string a = folder.write("a.ini", "[core]\nr1 ansible_host=10.0.0.1\n");
    const std::string b = folder.write("b.yml", "core:\n  hosts:\n    r2: {ansible_host: 10.0.0.2}\nedge:\n  hosts: {e1: }\n");
    // the two sources make one inventory, as for `ansible -i a -i b`
    EXPECT_EQ(sorted(names_of(read_ansible({a, b}, {"core"}).agents)),
              (std::vector<std::string>{"r1=10.0.0.1", "r2=10.0.0.2"}));
    EXPECT_EQ(read_ansible({a, b}, {"cor"}).error,
              "the Ansible inventories " + a + ", " + b + " has no group 'cor' (its groups: core, edge)");
    // an operator's own address variable comes first
    const std::string m = folder.write("m.ini", "r1 mgmt=udp:192.0.2.1:1161 ansible_host=10.0.0.1\nr2 ansible_host=10.0.0.2\n");
    EXPECT_EQ(names_of(read_ansible({m}, {}, "mgmt").agents),
              (std::vector<std::string>{"r1=udp:192.0.2.1:1161", "r2=10.0.0.2"}));
    // a group without hosts is still a group
    const std::string e = folder.write("e.ini", "r1\n[empty]\n");
    const InventoryResult none = read_ansible({e}, {"empty"});
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.note, e + ": no host in the groups asked for");
}

TEST(AnsibleInventory, Refusals) {
    REQUIRE_ANSIBLE();
    const struct {
        std::string name, file, text, error_part;
    } cases[] = {
        {"vault-encrypted value", "v.yml",
         "all:\n  hosts:\n    r1:\n      imagecheck_snmp_options: !vault |\n        $ANSIBLE_VAULT;1.1;AES256\n"
         "        6162\n",
         ": imagecheck_snmp_options of r1 is vault-encrypted"},
        {"template", "t.ini", "r1 ansible_host=\"{{ inventory_hostname }}.lab\"\n", ": ansible_host of r1 is a template"},
        {"list", "l.yml", "all:\n  hosts:\n    r1: {ansible_host: [1, 2]}\n", ": ansible_host of r1 is a list"},
        {"unclosed quote", "q.ini", "r1 imagecheck_snmp_options=\"'-c x\"\n", "has an unclosed quote"},
        {"cycle of children", "c.ini", "[a]\nh1\n[a:children]\nb\n[b:children]\na\n[b]\nh2\n",
         "creates a recursive dependency loop"},
        {"no such file", "", "", "cannot read the inventory "},
    };
    for (const auto &c : cases) {
        Folder folder;
        const std::string source = c.file.empty() ? folder.path("missing.ini") : folder.write(c.file, c.text);
        const InventoryResult got = read_ansible({source});
        EXPECT_NE(got.error.find(c.error_part), std::string::npos) << c.name << ": " << got.error;
        EXPECT_EQ(got.error.find('\n'), std::string::npos) << c.name;
        EXPECT_TRUE(got.agents.empty()) << c.name;
    }
}

// A stand-in ansible-inventory first on PATH, for the bounds on running it.
class StandIn {
public:
    explicit StandIn(const std::string &script) {
        folder_.write("ansible-inventory", "#!/bin/sh\n" + script + "\n", fs::perms::owner_all);
        const char *path = std::getenv("PATH");
        saved_ = path == nullptr ? "" : path;
        setenv("PATH", (folder_.path("") + ":" + saved_).c_str(), 1);
    }
    ~StandIn() { setenv("PATH", saved_.c_str(), 1); }
    std::string inventory() { return folder_.write("hosts.ini", "r1\n"); }

private:
    Folder folder_;
    std::string saved_;
};

TEST(AnsibleInventoryRun, BoundsAndFailures) {
    const struct {
        std::string name, script;
        double seconds;
        bool stop;
        std::string error_part;
    } cases[] = {
        {"endless output", "exec yes", 60, false, "printed more than 256 MiB"},
        {"no end", "sleep 60 & sleep 60", 0.5, false, "did not list"},
        {"stopped", "sleep 60", 60, true, "ansible-inventory was interrupted"},
        {"failure with its reason", "echo 'ERROR! the reason' >&2; echo 'wrapped' >&2; exit 5", 60, false,
         "(exit status 5): ERROR! the reason wrapped"},
        {"not JSON", "echo nonsense", 60, false, "ansible-inventory printed no inventory for"},
        {"arguments as given", "[ \"$1\" = --list ] && [ \"$2\" = \"--inventory=$PWD/x y;z\" ] && "
                               "[ \"$ANSIBLE_INVENTORY_UNPARSED_FAILED\" = True ] && [ $# = 2 ] && "
                               "echo '{\"all\": {\"hosts\": [\"ok\"]}}'",
         60, false, ""},
    };
    for (const auto &c : cases) {
        StandIn stand_in(c.script);
        AnsibleRequest request;
        const std::string source = stand_in.inventory();
        request.sources = {c.error_part.empty() ? fs::current_path().string() + "/x y;z" : source};
        if (c.error_part.empty()) std::ofstream("x y;z") << "";
        request.seconds = c.seconds;
        if (c.stop) request.stop = [] { return true; };
        const AnsibleResult got = read_ansible_inventories(request);
        if (c.error_part.empty()) {
            fs::remove("x y;z");
            EXPECT_EQ(got.error, "") << c.name;
            EXPECT_EQ(names_of(got.agents), (std::vector<std::string>{"ok=ok"})) << c.name;
        } else {
            EXPECT_NE(got.error.find(c.error_part), std::string::npos) << c.name << ": " << got.error;
        }
        EXPECT_EQ(got.stopped, c.stop) << c.name;
    }
}

TEST(AnsibleInventoryRun, MissingProgramNamesThePackage) {
    const char *path = std::getenv("PATH");
    const std::string saved = path == nullptr ? "" : path;
    setenv("PATH", "/nonexistent", 1);
    AnsibleRequest request;
    request.sources = {"/"};
    const AnsibleResult got = read_ansible_inventories(request);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(got.error, "cannot read /: ansible-inventory is not installed (it comes with the Debian package "
                         "ansible-core)");
}

TEST(AnsibleAgents, FromTheListing) {
    // hosts in the order of the tree, each once; variables as Ansible resolved them
    const std::string doc = R"({"_meta": {"hostvars": {"b": {"ansible_host": "10.0.0.2", "snmp_port": 1161},
        "a": {"imagecheck_agent": {"__ansible_unsafe": "udp:10.0.0.1:2000"}, "imagecheck_snmp_options": "-c 'x y'"},
        "d": {"snmp_port": 161, "ansible_host": "fe80::1"}}},
        "all": {"children": ["ungrouped", "site", "lonely"]}, "ungrouped": {"hosts": ["z"]},
        "site": {"children": ["core", "edge"], "hosts": ["b"]}, "core": {"hosts": ["b", "a"]},
        "edge": {"hosts": ["d", "a"]}})";
    const struct {
        std::vector<std::string> groups;
        std::vector<std::string> agents;
        std::string error;
    } cases[] = {
        {{}, {"z=z", "b=10.0.0.2:1161", "a=udp:10.0.0.1:2000", "d=udp6:[fe80::1]:161"}, ""},
        {{"edge"}, {"a=udp:10.0.0.1:2000", "d=udp6:[fe80::1]:161"}, ""},
        {{"lonely"}, {}, ""},
        {{"x\x1b"}, {}, "inv has no group 'x\\x1b' (its groups: core, edge, lonely, site)"},
    };
    for (const auto &c : cases) {
        std::vector<AgentTarget> agents;
        std::string note;
        EXPECT_EQ(ansible_agents(doc, "inv", c.groups, "", &agents, &note), c.error);
        EXPECT_EQ(names_of(agents), c.agents);
        if (!agents.empty() && agents.back().name == "d") {
            EXPECT_EQ(agents[agents.size() - 2].options, (std::vector<std::string>{"-c", "x y"}));
        }
    }
}

TEST(AnsibleMessages, WrappedLinesJoined) {
    const std::string long_word(80, 'x');
    EXPECT_EQ(ansible_messages("[WARNING]:  * Failed to parse /tmp/a-\nb/x with ini plugin: /x:2: Section\n[a:children]\n"
                               "ERROR! " + long_word.substr(7) + "\nyy\n\n"),
              (std::vector<std::string>{
                  "[WARNING]:  * Failed to parse /tmp/a-b/x with ini plugin: /x:2: Section [a:children]",
                  "ERROR! " + long_word.substr(7) + "yy"}));
}

TEST(AnsibleInventory, AliasesThatWouldExpandWithoutBoundEndInTime) {
    REQUIRE_ANSIBLE();
    // each level names the one below twice: 2^40 paths if walked naively
    std::string text = "a0: &a0 {hosts: {h: }}\n";
    for (int i = 1; i <= 40; ++i)
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {children: {x" + std::to_string(i) +
                ": *a" + std::to_string(i - 1) + ", y" + std::to_string(i) + ": *a" + std::to_string(i - 1) + "}}\n";
    Folder folder;
    AnsibleRequest request;
    request.sources = {folder.write("bomb.yml", text)};
    request.seconds = 3;
    const AnsibleResult got = read_ansible_inventories(request);
    EXPECT_TRUE(got.agents.size() <= 1) << got.agents.size();
    if (!got.error.empty()) {
        EXPECT_NE(got.error.find("ansible-inventory"), std::string::npos) << got.error;
    }
}

}  // namespace
}  // namespace imagecheck
