/*
 * Builds the table of three roots from the settings on the first call and returns that same table
 * afterwards.
 */
#include "storage_roots.h"

#include "platform_settings.h"

namespace platform {

const std::vector<UriRoot> &storage_roots() {
    static const std::vector<UriRoot> roots = {
        {"flash", setting_text("uri.root.flash")},
        {"bootflash", setting_text("uri.root.bootflash")},
        {"usb", setting_text("uri.root.usb")},
    };
    return roots;
}

}  // namespace platform
