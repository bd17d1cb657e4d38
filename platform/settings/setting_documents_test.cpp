// The documents that list the platform settings agree with the facilities'
// tables (setting_keys.h): platform.conf(5), the packaged platform.conf and
// the top-level README's settings table name declared keys only, every
// declared key of the system, and each with its declared default (and, in
// the man page, its declared bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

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
std::string shown_defaults(const std::vector<std::string> &keys, bool escape_star) {
    std::string shown;
    std::set<std::string> seen;
    for (const std::string &key : keys) {
        const platform::SettingSpec *spec = platform::declared_setting(key);
        if (spec == nullptr) return "(undeclared " + key + ")";
        std::string value = *spec->default_value == '\0' ? "none" : spec->default_value;
        if (escape_star && value == "*") value = "\\*";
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

TEST(SettingDocuments, ManPageListsEveryKeyWithItsDefaultAndBounds) {
    const std::regex heading(R"(^(\*[a-z0-9._-]+\*(, \*[a-z0-9._-]+\*)*) \((.*)\)$)");
    const std::regex key_token(R"(\*([a-z0-9._-]+)\*)");
    std::set<std::string> listed;
    for (const std::string &line : lines_of("man/platform.conf.5.scd")) {
        std::smatch m;
        if (!std::regex_match(line, m, heading)) continue;
        std::vector<std::string> keys;
        const std::string names = m[1];
        for (auto it = std::sregex_iterator(names.begin(), names.end(), key_token); it != std::sregex_iterator(); ++it)
            keys.push_back((*it)[1]);
        const std::string said = m[3];
        SCOPED_TRACE(line);
        for (const std::string &key : keys) {
            EXPECT_TRUE(platform::is_known_setting(key)) << key;
            listed.insert(key);
        }
        const platform::SettingSpec *spec = platform::declared_setting(keys.front());
        if (keys.size() == 1 && spec != nullptr && spec->type == platform::SettingType::integer) {
            EXPECT_EQ(said, std::string(spec->default_value) + "; " + std::to_string(spec->min) + ".." +
                                std::to_string(spec->max));
        } else {
            EXPECT_TRUE(starts_with_defaults(said, shown_defaults(keys, true))) << shown_defaults(keys, true);
        }
    }
    EXPECT_EQ(listed, system_keys());
}

TEST(SettingDocuments, PackagedFileSetsDeclaredKeysAndShowsDefaults) {
    const std::regex setting_line(R"(^(# )?([a-z0-9._-]+) = (.*)$)");
    for (const std::string &line : lines_of("packaging/etc/platform.conf.in")) {
        std::smatch m;
        if (!std::regex_match(line, m, setting_line)) continue;
        SCOPED_TRACE(line);
        const platform::SettingSpec *spec = platform::declared_setting(m[2].str());
        ASSERT_NE(spec, nullptr);
        // A commented-out line shows the built-in value.
        if (m[1].matched) {
            EXPECT_EQ(m[3].str(), spec->default_value);
        }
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
        EXPECT_TRUE(starts_with_defaults(said, shown_defaults(keys, false))) << shown_defaults(keys, false);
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
