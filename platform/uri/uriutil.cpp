// uriutil_uri_to_path: the URI conversion of uri_path.h over the storage
// roots that the platform settings name (storage_roots.h).
#include "uriutil.h"

#include "storage_roots.h"
#include "uri_path.h"

extern "C" int uriutil_uri_to_path(const char *uri, char *path, uint32_t path_size, uint32_t flags) {
    return platform::uri_to_path(uri, path, path_size, flags, platform::storage_roots());
}
