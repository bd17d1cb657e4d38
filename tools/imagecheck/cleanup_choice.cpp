// Which checks cleanup removes; see cleanup_choice.h.
#include "cleanup_choice.h"

#include "mib_objects.h"

namespace imagecheck {

// Decides on status and the all flag alone when no age is given; otherwise removes a finished
// check only when its end lies strictly before now minus that age.
CleanupPick cleanup_pick(const ListedCheck &c, const CleanupRule &rule) {
    if (!rule.older_than_ms) {
        return c.status == kStatusInProgress && !rule.all ? CleanupPick::in_progress : CleanupPick::remove;
    }
    if (c.status == kStatusInProgress) return CleanupPick::in_progress;
    if (!c.summary.read || !c.summary.end_ms) return CleanupPick::undated;
    return *c.summary.end_ms < rule.now_ms - *rule.older_than_ms ? CleanupPick::remove : CleanupPick::newer;
}

}  // namespace imagecheck
