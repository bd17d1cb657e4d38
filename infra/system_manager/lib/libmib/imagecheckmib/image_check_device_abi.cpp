// The agent the module is built for on the device: 32-bit x86 Linux, where
// an object row (struct variable7) is 40 bytes, an OID arc 4 bytes and the
// agent's integer (a long) 4 bytes, so that an INTEGER reaches a write
// handler as 4 bytes. Compiled only into the device build
// (cmake/i386-device.cmake), which fails when the agent's headers say
// otherwise. The wire records keep their sizes and offsets in every build
// (image_check_wire.h).
#include <cstddef>

#include "image_check_mib.h"

static_assert(sizeof(oid) == 4, "an OID arc is 4 bytes on the device");
static_assert(sizeof(long) == 4, "the agent hands an INTEGER over as a 4-byte long on the device");
static_assert(sizeof(struct variable7) == 40, "an object row is 40 bytes on the device");
static_assert(offsetof(struct variable7, magic) == 0);
static_assert(offsetof(struct variable7, type) == 1);
static_assert(offsetof(struct variable7, acl) == 2);
static_assert(offsetof(struct variable7, findVar) == 4);
static_assert(offsetof(struct variable7, namelen) == 8);
static_assert(offsetof(struct variable7, name) == 12);
static_assert(sizeof(ImageCheckOpEntry) == 272 && sizeof(ImgChkResultsEntry) == 1296);
