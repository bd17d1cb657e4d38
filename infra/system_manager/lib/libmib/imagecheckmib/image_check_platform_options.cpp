// The optional platform calls behind their null checks
// (image_check_platform_options.h).
#include "image_check_platform_options.h"

int64_t image_check_setting_int(const char *key, int64_t fallback, int64_t min, int64_t max) {
    if (vorlan_setting_int == nullptr) return fallback;
    return vorlan_setting_int(key, fallback, min, max);
}

void image_check_container_release(indxobj_ctl_t *ctl, void (*release)(void *element)) {
    if (indxobj_destroy != nullptr) indxobj_destroy(ctl, release);
}
