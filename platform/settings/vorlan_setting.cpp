// The C face of the platform settings (vorlan_setting.h), bundled into libosc.
#include "vorlan_setting.h"

#include "platform_settings.h"

extern "C" int64_t vorlan_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max) {
    if (key == nullptr) return fallback;
    return platform::setting_int_with(key, fallback, min, max);
}
