// The documents that list the platform settings: platform.conf(5) and the
// packaged platform.conf are generated from the facilities' tables
// (setting_documents.h); the READMEs' settings tables, written by hand, name
// declared keys only, each with its declared default, and the top-level
// README's lists every declared key of the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform_settings.h"
#include "setting_documents.h"
#include "setting_keys.h"

namespace {

std::vector<std::string> lines_of(const char *relative) {
    std::ifstream in(std::string(IMGCHK_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The keys the documents must show: the system's, not a benchmark's.
std::set<std::string> system_keys() {
    std::set<std::string> keys;
    for (const platform::SettingSpec &spec : platform::declared_settings()) {
        if (std::string(spec.key).rfind("bench.", 0) != 0) keys.insert(spec.key);
    }
    return keys;
}

// The defaults of `keys` as a document shows them: "" is "none", and
// repeated defaults are written once ("*" for two keys of "*").
std::string shown_defaults(const std::vector<std::string> &keys) {
    std::string shown;
    std::set<std::string> seen;
    for (const std::string &key : keys) {
        const platform::SettingSpec *spec = platform::declared_setting(key);
        if (spec == nullptr) return "(undeclared " + key + ")";
        std::string value = *spec->default_value == '\0' ? "none" : spec->default_value;
        if (!seen.insert(value).second) continue;
        if (!shown.empty()) shown += ", ";
        shown += value;
    }
    return shown;
}

bool starts_with_defaults(const std::string &text, const std::string &defaults) {
    if (text.rfind(defaults, 0) != 0) return false;
    return text.size() == defaults.size() || std::string(";:) ").find(text[defaults.size()]) != std::string::npos;
}

std::string text_of(const char *relative) {
    std::string text;
    for (const std::string &line : lines_of(relative)) text += line + "\n";
    return text;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The generator writes every system key of the tables into each document,
// with its declared default (and an integer's bounds) and its line of
// documentation, keeps the template's own text, and refuses a template that
// names a key no table declares.
TEST(SettingDocuments, GeneratedFromTheTables) {
    using Generate = bool (*)(std::string_view, std::string *, std::string *);
    struct Case {
        const char *name;
        Generate generate;
        std::string template_text;
        std::vector<std::string> shown;  // in this order; empty: refused
        std::vector<std::string> not_shown;
        const char *refusal;
        const char *set_by_template = "";  // shown as the template sets it
    };
    const Case cases[] = {
        {"man page",
         platform::generate_man_page,
         "# KEYS\n\n@SETTING_KEYS@\n\n@NOTE channel.socket@\n\tMore on the socket.\n\n# SEE ALSO\n",
         {"# KEYS\n\n*channel.peer_groups* (none)\n\tGroups whose members may connect.\n",
          "*channel.socket* (/run/vorlan/imagecheckd.sock)\n\tWhere imagecheckd listens and the module connects.\n"
          "\tMore on the socket.\n\n*channel.socket_group* (none)\n",
          "*channel.socket_mode* (0600; octal, 0..0777)\n", "*channel.timeout_ms* (1000; 10..60000)\n",
          "*trace.history.levels* (\\*)\n",
          "*uri.root.usb* (/media/vorlan-usb)\n\tWhere usb: image URIs lead.\n\n# SEE ALSO\n"},
         {"@", "bench."},
         ""},
        {"man page: a note on an undeclared key", platform::generate_man_page,
         "@SETTING_KEYS@\n@NOTE chanel.socket@\n\tx\n", {}, {},
         "line 2: a note on chanel.socket, which no facility declares"},
        {"man page without its marker", platform::generate_man_page, "# KEYS\n", {}, {},
         "the template has no line @SETTING_KEYS@"},
        {"packaged file",
         platform::generate_packaged_file,
         "# head\nchannel.socket = /x.sock\n\n@SETTING_DEFAULTS@\n",
         {"# head\nchannel.socket = /x.sock\n\n# groups whose members may connect\n# channel.peer_groups =\n\n",
          "# bound of one request, connect to reply\n# channel.timeout_ms = 1000\n",
          "# trace.debug.levels = none\n", "# uri.root.usb = /media/vorlan-usb\n"},
         {"# channel.socket =", "@", "bench."},
         "",
         "channel.socket"},
        {"packaged file setting an undeclared key", platform::generate_packaged_file,
         "chanel.socket = /x.sock\n@SETTING_DEFAULTS@\n", {}, {},
         "line 1: chanel.socket is a key no facility declares"},
        {"packaged file that does not parse", platform::generate_packaged_file, "channel.socket\n@SETTING_DEFAULTS@\n",
         {}, {}, "line 1: expected key = value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string document, error;
        const bool made = c.generate(c.template_text, &document, &error);
        if (c.shown.empty()) {
            EXPECT_FALSE(made);
            EXPECT_EQ(error, c.refusal);
            continue;
        }
        ASSERT_TRUE(made) << error;
        size_t at = 0;
        for (const std::string &part : c.shown) {
            const size_t found = document.find(part, at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << document;
            if (found != std::string::npos) at = found + part.size();
        }
        for (const std::string &part : c.not_shown) EXPECT_FALSE(contains(document, part)) << part;
        // Every system key, by its declared line of documentation (the page
        // starts it with a capital).
        for (const std::string &key : system_keys()) {
            const platform::SettingSpec *spec = platform::declared_setting(key);
            EXPECT_EQ(contains(document, spec->summary + 1), key != c.set_by_template) << key;
        }
    }
}

// The project's own templates: the page notes declared keys only, and the
// packaged file parses, sets declared keys only and shows every other key.
TEST(SettingDocuments, TheProjectsTemplatesGenerate) {
    std::string page, error;
    EXPECT_TRUE(platform::generate_man_page(text_of("man/platform.conf.5.scd.in"), &page, &error)) << error;
    std::string file;
    ASSERT_TRUE(platform::generate_packaged_file(text_of("packaging/etc/platform.conf.in"), &file, &error)) << error;
    std::string syntax;
    const auto set = platform::parse_setting_entries(file, &syntax);
    EXPECT_EQ(syntax, "");
    for (const auto &[key, entry] : set) EXPECT_TRUE(platform::is_known_setting(key)) << key;
    for (const std::string &key : system_keys()) {
        EXPECT_TRUE(set.count(key) != 0 || contains(file, "\n# " + key + " =")) << key;
    }
}

// The keys that the settings table of a README lists (rows "| `key`, ... |
// default ... |"), each row checked against the tables.
std::set<std::string> readme_table_keys(const char *readme) {
    const std::regex row(R"(^\| (`[a-z0-9._-]+`(, `[a-z0-9._-]+`)*) \| ([^|]*) \|)");
    const std::regex key_token(R"(`([a-z0-9._-]+)`)");
    std::set<std::string> listed;
    for (const std::string &line : lines_of(readme)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        std::vector<std::string> keys;
        const std::string names = m[1];
        for (auto it = std::sregex_iterator(names.begin(), names.end(), key_token); it != std::sregex_iterator(); ++it)
            keys.push_back((*it)[1]);
        // A settings row names a key of a declared group ("channel.",
        // "trace.history."); other tables' rows (files such as `bench.py`) do not.
        auto group = [](const std::string &key) { return key.substr(0, key.rfind('.') + 1); };
        bool settings_row = false;
        for (const platform::SettingSpec &spec : platform::declared_settings())
            settings_row = settings_row || group(spec.key) == group(keys.front());
        if (group(keys.front()).empty() || !settings_row) continue;
        SCOPED_TRACE(std::string(readme) + ": " + line);
        for (const std::string &key : keys) {
            EXPECT_TRUE(platform::is_known_setting(key)) << key;
            listed.insert(key);
        }
        std::string said = m[3];
        said.erase(std::remove(said.begin(), said.end(), '`'), said.end());
        EXPECT_TRUE(starts_with_defaults(said, shown_defaults(keys))) << shown_defaults(keys);
        const platform::SettingSpec *spec = platform::declared_setting(keys.front());
        // "(min..max" after an integer's default, closed or followed by more.
        const size_t bounds = said.find('(');
        if (keys.size() == 1 && spec != nullptr && spec->type == platform::SettingType::integer &&
            bounds != std::string::npos) {
            const std::string declared = "(" + std::to_string(spec->min) + ".." + std::to_string(spec->max);
            EXPECT_TRUE(starts_with_defaults(said.substr(bounds), declared)) << declared;
        }
    }
    return listed;
}

TEST(SettingDocuments, ReadmeTablesShowDeclaredKeysWithTheirDefaults) {
    for (const char *readme : {"platform/trace/README.md", "platform/channel/README.md", "platform/srvname/README.md",
                               "platform/uri/README.md", "infra/system_manager/lib/libmib/imagecheckmib/README.md",
                               "bench/README.md"}) {
        readme_table_keys(readme);
    }
    // The top-level README's table, while it has one, lists them all.
    const std::set<std::string> listed = readme_table_keys("README.md");
    if (!listed.empty()) {
        EXPECT_EQ(listed, system_keys());
    }
}

}  // namespace
