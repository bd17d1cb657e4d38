// Which listed checks `cleanup` removes: every finished check, with --all
// those in progress too, or with --older-than only the finished checks whose
// end time (the device's, in UTC) lies before the manager's clock minus the
// duration. A check in progress is never old: it has no end time. A finished
// check without an end time (an agent without the summary table) cannot be
// aged, so --older-than leaves it. Pure; listed_check_commands calls it.
#ifndef TOOLS_IMAGECHECK_CLEANUP_CHOICE_H
#define TOOLS_IMAGECHECK_CLEANUP_CHOICE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "check_report.h"

namespace imagecheck {

enum class CleanupPick {
    remove,
    in_progress,  // left: still running (no --all)
    newer,        // left: ended within the duration
    undated,      // left: finished, but the agent tells no end time
};

struct CleanupRule {
    bool all = false;                      // checks in progress too
    std::optional<int64_t> older_than_ms;  // only checks ended before now minus this
    int64_t now_ms = 0;                    // the manager's wall clock
};

CleanupPick cleanup_pick(const ListedCheck &check, const CleanupRule &rule);

}  // namespace imagecheck

#endif
