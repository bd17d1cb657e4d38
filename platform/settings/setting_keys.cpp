/*
 * Keeps one process-wide list of declared settings, which the SettingKeys constructors extend and
 * the lookups read. Nothing locks the list, so all declarations must be done before several
 * threads look keys up. Returned SettingSpec pointers lead into the vector, and a later
 * declaration may move its rows.
 */
#include "setting_keys.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

struct DeclaredKey {
    const char *facility;
    SettingSpec spec;
};

// Built on first use, so that declarations in any translation unit find it
// whatever the order of static initialisation.
std::vector<DeclaredKey> &declared() {
    static std::vector<DeclaredKey> keys;
    return keys;
}

// Scans from the front and stops at the first match, so the earliest declaration of a key wins.
const DeclaredKey *find(std::string_view key) {
    for (const DeclaredKey &d : declared()) {
        if (key == d.spec.key) return &d;
    }
    return nullptr;
}

}  // namespace

SettingKeys::SettingKeys(const char *facility, std::initializer_list<SettingSpec> specs) {
    for (const SettingSpec &spec : specs) declared().push_back({facility, spec});
}

SettingKeys::SettingKeys(const char *facility, std::span<const SettingSpec> specs) {
    for (const SettingSpec &spec : specs) declared().push_back({facility, spec});
}

const SettingSpec *declared_setting(std::string_view key) {
    const DeclaredKey *d = find(key);
    return d != nullptr ? &d->spec : nullptr;
}

const char *setting_facility(std::string_view key) {
    const DeclaredKey *d = find(key);
    return d != nullptr ? d->facility : nullptr;
}

bool is_known_setting(std::string_view key) { return find(key) != nullptr; }

std::vector<SettingSpec> declared_settings() {
    std::vector<SettingSpec> specs;
    for (const DeclaredKey &d : declared()) specs.push_back(d.spec);
    // Rows arrive in whatever order the translation units are initialised, so the copy is sorted.
    std::sort(specs.begin(), specs.end(),
              [](const SettingSpec &a, const SettingSpec &b) { return std::strcmp(a.key, b.key) < 0; });
    return specs;
}

}  // namespace platform
