// Inventories: host ranges, plain lines, Ansible INI and YAML with groups,
// variables in Ansible's order, and the bounds on hostile files.
#include <gtest/gtest.h>

#include "inventory.h"

namespace imagecheck {
namespace {

std::vector<std::string> names_of(const std::vector<AgentTarget> &agents) {
    std::vector<std::string> out;
    for (const AgentTarget &a : agents) out.push_back(a.name + "=" + a.address);
    return out;
}

TEST(ExpandHostPattern, Cases) {
    const struct {
        std::string pattern;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"r1", true, {"r1"}},
        {"r[01:03]", true, {"r01", "r02", "r03"}},
        {"r[8:10].lab", true, {"r8.lab", "r9.lab", "r10.lab"}},
        {"[a:c]x", true, {"ax", "bx", "cx"}},
        {"s[1:2]p[1:2]", true, {"s1p1", "s1p2", "s2p1", "s2p2"}},
        {"r[3:1]", false, {}},
        {"r[01:03", false, {}},
        {"r]", false, {}},
        {"r[1:2:3]", false, {}},
        {"r[1:100000000]", false, {}},  // beyond the limit
    };
    for (const auto &c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(expand_host_pattern(c.pattern, 1000, &names), c.ok) << c.pattern;
        if (c.ok) {
            EXPECT_EQ(names, c.names) << c.pattern;
        }
    }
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

struct Selection {
    std::vector<std::string> groups;
    std::vector<std::string> agents;
};

const Selection kSelections[] = {
    {{"core"}, {"c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000"}},
    {{"edge"}, {"e1=udp6:[fe80::1]:161"}},
    {{"site"}, {"c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000", "e1=udp6:[fe80::1]:161"}},
    {{}, {"lone=10.9.9.9:9999", "c1=10.0.0.100:1161", "c2=10.0.0.100:1161", "c3=udp:10.0.0.3:2000",
          "e1=udp6:[fe80::1]:161"}},
};

TEST(AnsibleInventory, IniAndYamlSelectTheSameAgents) {
    for (const bool yaml : {false, true}) {
        AnsibleInventory inv;
        const std::string error = yaml ? parse_ansible_yaml(kYaml, "inv", &inv) : parse_ansible_ini(kIni, "inv", &inv);
        ASSERT_EQ(error, "") << yaml;
        for (const Selection &s : kSelections) {
            std::vector<AgentTarget> agents;
            std::string note;
            ASSERT_EQ(select_agents(inv, "inv", s.groups, "", &agents, &note), "");
            std::vector<std::string> got = names_of(agents);
            std::vector<std::string> want = s.agents;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << (yaml ? "yaml " : "ini ") << (s.groups.empty() ? "all" : s.groups[0]);
            for (const AgentTarget &a : agents) {
                // the child group's options win over the parent's
                const std::vector<std::string> expected =
                    a.name[0] == 'c' ? std::vector<std::string>{"-c", "core"}
                    : a.name == "e1" ? std::vector<std::string>{"-c", "site"} : std::vector<std::string>{};
                EXPECT_EQ(a.options, expected) << a.name;
            }
        }
    }
}

TEST(AnsibleInventory, AddressVariableChosenByTheOperator) {
    AnsibleInventory inv;
    ASSERT_EQ(parse_ansible_ini("r1 mgmt=udp:192.0.2.1:1161 ansible_host=10.0.0.1\nr2 ansible_host=10.0.0.2\n",
                                "inv", &inv), "");
    std::vector<AgentTarget> agents;
    std::string note;
    ASSERT_EQ(select_agents(inv, "inv", {}, "mgmt", &agents, &note), "");
    EXPECT_EQ(names_of(agents), (std::vector<std::string>{"r1=udp:192.0.2.1:1161", "r2=10.0.0.2"}));
}

TEST(AnsibleInventory, Refusals) {
    const struct {
        bool yaml;
        std::string text, error_part;
    } cases[] = {
        {false, "[core:hosts]\n", "neither :vars nor :children"},
        {false, "[core:vars]\nnovalue\n", "name=value"},
        {false, "[a:children]\na\n", "its own child"},
        {false, "r[5:1]\n", "not a host name or range"},
        {true, "all: [1, 2]\n", "must be a mapping"},
        {true, "all:\n  hosts:\n    r1: {a: 1\n", "is not YAML"},
        {true, "all:\n  servers: {}\n", "not 'servers'"},
    };
    for (const auto &c : cases) {
        AnsibleInventory inv;
        std::string error = c.yaml ? parse_ansible_yaml(c.text, "inv", &inv) : parse_ansible_ini(c.text, "inv", &inv);
        if (error.empty()) {
            std::vector<AgentTarget> agents;
            std::string note;
            error = select_agents(inv, "inv", {}, "", &agents, &note);
        }
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(AnsibleInventory, CyclesOfChildrenEnd) {
    // a and b name each other and a third group twice over: every host once
    AnsibleInventory inv;
    ASSERT_EQ(parse_ansible_ini("[a]\nh1\n[b]\nh2\n[a:children]\nb\nc\n[b:children]\na\nc\n[c]\nh3\n", "inv",
                                &inv), "");
    std::vector<AgentTarget> agents;
    std::string note;
    ASSERT_EQ(select_agents(inv, "inv", {"a"}, "", &agents, &note), "");
    EXPECT_EQ(names_of(agents), (std::vector<std::string>{"h1=h1", "h2=h2", "h3=h3"}));
}

TEST(AnsibleInventory, UnknownGroupNamesTheKnownOnes) {
    AnsibleInventory inv;
    ASSERT_EQ(parse_ansible_ini(kIni, "inv", &inv), "");
    std::vector<AgentTarget> agents;
    std::string note;
    EXPECT_EQ(select_agents(inv, "inv", {"cor"}, "", &agents, &note),
              "inv has no group 'cor' (its groups: core, edge, site)");
}

TEST(AnsibleInventory, YamlAliasesDoNotExpandWithoutBound) {
    // each level names the one below twice: 2^40 paths if walked naively
    std::string text = "a0: &a0 {hosts: {h: }}\n";
    for (int i = 1; i <= 40; ++i)
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {children: {x" + std::to_string(i) +
                ": *a" + std::to_string(i - 1) + ", y" + std::to_string(i) + ": *a" + std::to_string(i - 1) + "}}\n";
    AnsibleInventory inv;
    const std::string error = parse_ansible_yaml(text, "inv", &inv);
    EXPECT_NE(error.find("refers to its own parts too often"), std::string::npos) << error;
}

}  // namespace
}  // namespace imagecheck
