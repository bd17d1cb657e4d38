/*
 * The module's platform settings (key, type, default, bounds, one line), in
 * the platform's form of a declaration (setting_keys.h: the struct only; the
 * module calls no platform code for it). Built into the module, for its own
 * defaults, and into the platform's list of known keys.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_SETTING_KEYS_H
#define IMAGECHECKMIB_IMAGE_CHECK_SETTING_KEYS_H

#include <span>

#include "setting_keys.h"

std::span<const platform::SettingSpec> image_check_setting_keys();

#endif
