#include "setting_keys.h"

#include <vector>

namespace platform {
namespace {

struct DeclaredKey {
    const char *facility;
    const char *key;
};

// Built on first use, so that declarations in any translation unit find it
// whatever the order of static initialisation.
std::vector<DeclaredKey> &declared() {
    static std::vector<DeclaredKey> keys;
    return keys;
}

}  // namespace

SettingKeys::SettingKeys(const char *facility, std::initializer_list<const char *> keys) {
    for (const char *key : keys) declared().push_back({facility, key});
}

const char *setting_facility(std::string_view key) {
    for (const DeclaredKey &d : declared()) {
        if (key == d.key) return d.facility;
    }
    return nullptr;
}

bool is_known_setting(std::string_view key) { return setting_facility(key) != nullptr; }

}  // namespace platform
