// Words for SNMP errors, for the operator: the name of an error status
// ("wrongValue") and one line naming the request, the error and the variable
// it concerns, e.g.
//     agent refused the SET: wrongValue (vorlanImageCheckImageName.3 = "flash:../x")
// Values are shown printable and cut; the only values shown are those the
// command itself sent or read (never a credential). Pure functions.
#ifndef TOOLS_IMAGECHECK_SNMP_ERROR_TEXT_H
#define TOOLS_IMAGECHECK_SNMP_ERROR_TEXT_H

#include <string>
#include <string_view>
#include <vector>

#include "varbind.h"

namespace imagecheck {

// "wrongValue", "genErr", ...; "error 42" for numbers outside RFC 3416.
std::string error_status_name(long status);

// `vorlanImageCheckEntryStatus.3 = createAndGo(4)`, `... = "text"`, or just
// the name for a variable without a value (a GET).
std::string varbind_text(const Varbind &v);

// The refusal line. `error_index` counts from 1 as in the PDU; an index
// outside `sent` names no variable.
std::string refusal_text(std::string_view request, long status, long error_index, const std::vector<Varbind> &sent);

// What a refusal of the create means, for the operator: why the agent
// answers it with `status`, as a parenthesised clause (" (...)"), or "" when
// the status says nothing beyond its name. `peer` is the agent as given.
// snmpd answers noAccess when the credentials' access does not let them
// write there (a read-only community or user, a write view without the
// subtree), notWritable or noCreation when it serves no such object (the
// module not loaded), and SNMPv1's noSuchName for both.
std::string create_refusal_hint(long status, const std::string &peer);

// `text` in double quotes, non-printable bytes as \xNN, cut to `max` bytes
// of the original with "..." appended.
std::string quoted_text(std::string_view text, size_t max = 80);

}  // namespace imagecheck

#endif
