/*
 * The two runs of the load driver over one agent session, both on the
 * image-check subtree:
 *
 * - run_cycles: `count` create-and-destroy cycles over `indexes` distinct
 *   indexes from `first`. A create is createAndGo with the image name in one
 *   SET. A destroyed row stays in the module's pending row store, so the next
 *   create of that index is refused once with inconsistentValue (which also
 *   removes the pending row) and accepted when sent again; that one refusal
 *   is counted, anything else unexpected ends the run.
 * - run_checks: `count` checks on the indexes first, first+1, ...: create,
 *   poll the status until it is final, read the check's findings (capReq
 *   column, read-next within the operation), destroy; one line per check.
 *
 * Both print one `summary ...` line at the end and return 0 when every answer
 * was as described, 1 otherwise (after one message on standard error).
 */
#ifndef IMGCHK_LOAD_LOAD_RUNS_H
#define IMGCHK_LOAD_LOAD_RUNS_H

#include <cstdio>

#include "agent_link.h"
#include "load_options.h"

namespace imgchk_load {

// The columns the runs use, below the registration OID.
struct Columns {
    Oid image_name;    // base.1.1.1.1.2
    Oid status;        // base.1.1.1.1.3
    Oid entry_status;  // base.1.1.1.1.4
    Oid cap_req;       // base.1.1.2.1.5
};

Columns columns_below(const Oid &base);

int run_cycles(AgentLink &link, const LoadOptions &options, const Columns &columns, FILE *out);
int run_checks(AgentLink &link, const LoadOptions &options, const Columns &columns, FILE *out);

}  // namespace imgchk_load

#endif
