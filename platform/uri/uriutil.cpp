// uriutil_uri_to_path: the URI conversion of uri_path.h over the storage
// roots that the platform settings name (read once per process).
#include "uriutil.h"

#include <vector>

#include "platform_settings.h"
#include "uri_path.h"

namespace {

const std::vector<platform::UriRoot> &storage_roots() {
    static const std::vector<platform::UriRoot> roots = {
        {"flash", platform::setting_or("uri.root.flash", "/var/lib/vorlan/flash")},
        {"bootflash", platform::setting_or("uri.root.bootflash", "/var/lib/vorlan/bootflash")},
        {"usb", platform::setting_or("uri.root.usb", "/media/vorlan-usb")},
    };
    return roots;
}

}  // namespace

extern "C" int uriutil_uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags) {
    return platform::uri_to_path(uri, path, path_size, flags, storage_roots());
}
