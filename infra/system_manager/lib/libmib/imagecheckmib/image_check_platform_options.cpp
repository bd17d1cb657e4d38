// The optional platform calls behind their null checks
// (image_check_platform_options.h).
#include "image_check_platform_options.h"

#include <cstdlib>
#include <cstring>

#include "image_check_setting_keys.h"

int64_t image_check_setting_int(const char *key) {
    for (const platform::SettingSpec &spec : image_check_setting_keys()) {
        if (std::strcmp(spec.key, key) != 0) continue;
        // A declared default is a decimal number within its bounds (the
        // platform's tests hold every table to that).
        const int64_t fallback = std::strtoll(spec.default_value, nullptr, 10);
        if (vorlan_setting_int == nullptr) return fallback;
        return vorlan_setting_int(key, fallback, spec.min, spec.max);
    }
    return 0;
}

void image_check_container_release(indxobj_ctl_t *ctl, void (*release)(void *element)) {
    if (indxobj_destroy != nullptr) indxobj_destroy(ctl, release);
}
