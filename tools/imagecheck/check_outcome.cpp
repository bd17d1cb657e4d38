// Verdicts in words and exit statuses; see check_outcome.h.
#include "check_outcome.h"

#include "exit_status.h"
#include "mib_objects.h"

namespace imagecheck {

// Maps a check's status to an exit status and a verdict to its word, without any state; failed and
// in progress share one exit status, and an unknown status counts as an agent error.
int exit_status_for(long status) {
    switch (status) {
    case kStatusCompatible: return kExitCompatible;
    case kStatusIncompatible: return kExitIncompatible;
    case kStatusFailed:
    case kStatusInProgress: return kExitCheckFailed;
    default: return kExitAgent;
    }
}

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::compatible: return "compatible";
    case Verdict::incompatible: return "incompatible";
    case Verdict::failed: return "failed";
    case Verdict::unreachable: return "unreachable";
    case Verdict::error: return "error";
    case Verdict::interrupted: return "interrupted";
    }
    // Reached only by a value that is none of the enumerators.
    return "error";
}

}  // namespace imagecheck
