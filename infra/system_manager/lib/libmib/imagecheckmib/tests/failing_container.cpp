// The lookup seam of failing_container.h, over the real container.
#include "failing_container.h"

#include <cstdint>

#include "indxobj.h"

namespace {
int miss_from = 0;
int seen = 0;
}  // namespace

extern "C" void *__real_indxobj_find(indxobj_ctl_t *ctl, void *key, uint32_t flags);

extern "C" void *__wrap_indxobj_find(indxobj_ctl_t *ctl, void *key, uint32_t flags) {
    ++seen;
    if (miss_from != 0 && seen >= miss_from) return nullptr;
    return __real_indxobj_find(ctl, key, flags);
}

namespace fake {

void miss_lookups_from(int n) {
    miss_from = n;
    seen = 0;
}

int lookups_seen() { return seen; }

}  // namespace fake
