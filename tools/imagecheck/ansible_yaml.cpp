// Ansible's YAML inventory form, read with libyaml; see inventory.h.
//
//     all:
//       vars: {imagecheck_snmp_options: "-v2c"}
//       children:
//         routers:
//           hosts:
//             r1: {ansible_host: 10.0.0.1}
//             r[02:09]:
//           children:
//             core: {hosts: {c1: }}
//
// YAML aliases may make a node appear many times; every walk is bounded by
// kMaxGroupDepth and a budget of visited nodes, so no input expands without
// bound. Variables with other than a scalar value are not used.
#include <yaml.h>

#include <algorithm>
#include <memory>

#include "inventory.h"
#include "log_line.h"

namespace imagecheck {

namespace {

// Loads the text into a libyaml document and walks it from the root, writing groups, hosts,
// variables and child links into the inventory. Reader holds what the whole walk shares: the
// document, the inventory, the count of visited keys and the first error. Its mapping loop calls a
// callback for each pair, and group() calls itself through such callbacks for children. A false
// return from any step unwinds all the loops, and the caller then gets the stored error, or an
// empty string on success. What was stored before an error stays in the inventory.
constexpr size_t kMaxVisits = 1000000;

struct Reader {
    yaml_document_t *doc;
    std::string origin;
    AnsibleInventory *inv;
    size_t visits = 0;
    std::string error;

    yaml_node_t *node(int id) { return yaml_document_get_node(doc, id); }

    bool scalar(yaml_node_t *n, std::string *out) {
        if (n == nullptr || n->type != YAML_SCALAR_NODE) return false;
        out->assign(reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length);
        return true;
    }
    // Judged by the text alone, so a quoted "null" counts too. This lets "r1:" stand for a host
    // without variables and "core:" for an empty group.
    bool is_null(yaml_node_t *n) {
        std::string s;
        return n == nullptr || (scalar(n, &s) && (s.empty() || s == "~" || s == "null"));
    }
    bool fail(yaml_node_t *n, const std::string &what) {
        if (error.empty())
            error = origin + " line " + std::to_string(n != nullptr ? n->start_mark.line + 1 : 0) + ": " + what;
        return false;
    }
    bool visit(yaml_node_t *n) {
        // The count runs over the whole read and is never reset. A mapping reached through several
        // aliases has its keys counted each time.
        if (++visits <= kMaxVisits) return true;
        return fail(n, "the inventory refers to its own parts too often (YAML aliases)");
    }

    // Calls f with each key's text and its value node, in document order, and stops at the first
    // false. An empty value passes as a mapping with no pairs.
    template <class F>
    bool each_pair(yaml_node_t *map, const char *what, F f) {
        if (is_null(map)) return true;
        if (map->type != YAML_MAPPING_NODE) return fail(map, std::string(what) + " must be a mapping");
        for (yaml_node_pair_t *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t *key = node(p->key);
            if (!visit(key)) return false;
            std::string name;
            if (!scalar(key, &name) || name.empty()) return fail(key, std::string("a key of ") + what + " must be a name");
            for (unsigned char c : name)
                if (c < 0x20 || c == 0x7f) return fail(key, "a name holds a control character");
            if (!f(name, node(p->value))) return false;
        }
        return true;
    }

    bool vars(yaml_node_t *map, std::map<std::string, std::string> *out) {
        return each_pair(map, "vars", [&](const std::string &k, yaml_node_t *v) {
            std::string value;
            // A key with nothing after it is an empty scalar, so it is stored as "" rather than
            // left out.
            if (scalar(v, &value)) (*out)[k] = value;
            return true;
        });
    }

    // May run several times for one name, since a group can appear in several places; what each
    // place gives is added to the same entry.
    bool group(const std::string &name, yaml_node_t *body, size_t depth) {
        if (depth > kMaxGroupDepth) return fail(body, "groups nest deeper than " + std::to_string(kMaxGroupDepth));
        // Creates the entry before the body is read, so a group with an empty body exists too.
        inv->groups[name];
        return each_pair(body, "a group", [&](const std::string &key, yaml_node_t *v) {
            if (key == "hosts") {
                return each_pair(v, "hosts", [&](const std::string &pattern, yaml_node_t *host_vars) {
                    std::vector<std::string> hosts;
                    if (!expand_host_pattern(pattern, kMaxAgents, &hosts))
                        return fail(v, "'" + escaped_line(pattern) + "' is not a host name or range such as r[01:20]");
                    std::map<std::string, std::string> own;
                    if (!vars(host_vars, &own)) return false;
                    for (const std::string &h : hosts) {
                        inv->add_host(name, h);
                        // A host named again keeps its earlier variables, except those given anew,
                        // where the later value wins.
                        for (const auto &[k, val] : own) inv->host_vars[h][k] = val;
                    }
                    if (inv->host_order.size() > kMaxAgents)
                        return fail(v, "more than " + std::to_string(kMaxAgents) + " hosts");
                    return true;
                });
            }
            if (key == "vars") return vars(v, &inv->groups[name].vars);
            if (key == "children") {
                return each_pair(v, "children", [&](const std::string &child, yaml_node_t *child_body) {
                    if (child == name) return fail(v, "group " + escaped_line(name) + " is its own child");
                    std::vector<std::string> &children = inv->groups[name].children;
                    // The link is recorded once per parent, but the body is read each time, so a
                    // repeated child still adds its hosts and variables.
                    if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
                    return group(child, child_body, depth + 1);
                });
            }
            return fail(v, "a group holds hosts, vars and children, not '" + escaped_line(key) + "'");
        });
    }
};

// yaml_parser_delete frees only what libyaml allocated inside the struct; the struct itself came
// from new and is deleted after it.
struct ParserDeleter {
    void operator()(yaml_parser_t *p) const {
        yaml_parser_delete(p);
        delete p;
    }
};
struct DocumentDeleter {
    void operator()(yaml_document_t *d) const {
        yaml_document_delete(d);
        delete d;
    }
};

}  // namespace

std::string parse_ansible_yaml(const std::string &text, const std::string &origin, AnsibleInventory *inv) {
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
    if (!yaml_parser_initialize(parser.get())) return "cannot read " + origin + ": out of memory";
    // The parser keeps a pointer into text and makes no copy, so text must stay unchanged until
    // loading is done.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char *>(text.data()), text.size());
    // Held as a bare pointer until the load succeeds: after a failure there is no document to
    // delete, only the struct.
    auto *raw = new yaml_document_t;
    if (!yaml_parser_load(parser.get(), raw)) {
        delete raw;
        return origin + " line " + std::to_string(parser->problem_mark.line + 1) + " is not YAML: " +
               (parser->problem != nullptr ? parser->problem : "unknown problem");
    }
    std::unique_ptr<yaml_document_t, DocumentDeleter> doc(raw);
    inv->groups["all"];
    yaml_node_t *root = yaml_document_get_root_node(doc.get());
    // A text without any document is an empty inventory, not an error; only "all" exists then.
    if (root == nullptr) return "";
    Reader reader{doc.get(), origin, inv, 0, {}};
    if (root->type != YAML_MAPPING_NODE) return origin + ": an inventory is a mapping of groups (all: ...)";
    // The result can be ignored because every failure leaves its message in reader.error.
    reader.each_pair(root, "the inventory", [&](const std::string &name, yaml_node_t *body) {
        return reader.group(name, body, 0);
    });
    return reader.error;
}

}  // namespace imagecheck
