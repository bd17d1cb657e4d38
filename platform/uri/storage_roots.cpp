#include "storage_roots.h"

#include "platform_settings.h"

namespace platform {

const std::vector<UriRoot> &storage_roots() {
    static const std::vector<UriRoot> roots = {
        {"flash", setting_or("uri.root.flash", "/var/lib/vorlan/flash")},
        {"bootflash", setting_or("uri.root.bootflash", "/var/lib/vorlan/bootflash")},
        {"usb", setting_or("uri.root.usb", "/media/vorlan-usb")},
    };
    return roots;
}

}  // namespace platform
