/*
 * Kills the process at the named point; the environment is read on the first call and the answer
 * kept.
 */
#include "fault_injection.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace imagecheckd {

void fault_point_add_committed() {
    static const bool armed = [] {
        const char *point = std::getenv("IMAGECHECKD_FAULT_INJECTION");
        return point != nullptr && std::strcmp(point, "kill-after-add-commit") == 0;
    }();
    if (armed) raise(SIGKILL);
}

}  // namespace imagecheckd
