// The device's storage roots as the platform settings name them: the one
// list that the URI conversion maps names into and that the check service
// opens images beneath, so both always agree on where an image may lie.
//
// Settings uri.root.flash, uri.root.bootflash and uri.root.usb (README.md),
// read once per process on the first call. Thread-safe.
#ifndef PLATFORM_URI_STORAGE_ROOTS_H
#define PLATFORM_URI_STORAGE_ROOTS_H

#include <vector>

#include "uri_path.h"

namespace platform {

const std::vector<UriRoot> &storage_roots();

}  // namespace platform

#endif
