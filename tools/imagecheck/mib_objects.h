// The objects of the image-check MIB subtree as the command uses them: their
// numeric OIDs under the build's enterprise number (R = 1.3.6.1.4.1.E.9.99990,
// E from IMGCHK_ENTERPRISE_NUMBER), their names for messages, and the names
// of their enumerated values. The command works with numeric OIDs only and
// needs no MIB file. Pure functions; any part of the command may call them.
#ifndef TOOLS_IMAGECHECK_MIB_OBJECTS_H
#define TOOLS_IMAGECHECK_MIB_OBJECTS_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagecheck {

using Oid = std::vector<oid>;

// Columns of the operation table, R.1.1.1.1.c.i.
constexpr oid kColImageName = 2;
constexpr oid kColStatus = 3;
constexpr oid kColEntryStatus = 4;
// Columns of the results table, R.1.1.2.1.c.i.f.k.
constexpr oid kColFeatureName = 3;
constexpr oid kColCapText = 4;
constexpr oid kColCapReq = 5;
constexpr oid kColDescr = 6;
// Columns of the summary table, R.1.1.3.1.c.i, which augments the operation
// table (the same instances); agents of earlier versions do not serve it.
constexpr oid kColStartTime = 1;
constexpr oid kColEndTime = 2;
constexpr oid kColStrictCount = 3;
constexpr oid kColLooseCount = 4;
constexpr oid kColFailureReason = 5;

// vorlanImageCheckStatus values.
constexpr long kStatusInProgress = 1;
constexpr long kStatusCompatible = 2;
constexpr long kStatusIncompatible = 3;
constexpr long kStatusFailed = 4;

// RowStatus values the command writes.
constexpr long kRowCreateAndGo = 4;
constexpr long kRowCreateAndWait = 5;
constexpr long kRowDestroy = 6;

// DisplayString (SIZE (0..255)) of vorlanImageCheckImageName.
constexpr size_t kImageNameMax = 255;

Oid registration_oid();
Oid op_column(oid column);                    // R.1.1.1.1.c
Oid op_instance(oid column, uint32_t index);  // R.1.1.1.1.c.i
Oid results_column(oid column);               // R.1.1.2.1.c
Oid results_of(oid column, uint32_t index);   // R.1.1.2.1.c.i
Oid summary_column(oid column);               // R.1.1.3.1.c
Oid summary_instance(oid column, uint32_t index);  // R.1.1.3.1.c.i

// The arcs of `name` after `prefix`, or nullopt when `name` is not below it.
std::optional<Oid> suffix_after(const Oid &prefix, const Oid &name);

std::string dotted(const Oid &name);  // "1.3.6.1..."

// "vorlanImageCheckImageName.3" for objects of the subtree, the dotted
// numbers for anything else.
std::string object_name(const Oid &name);

// "inProgress", "compatible", ...; "unknown(9)" for values the MIB lacks.
std::string status_name(long value);
std::string requirement_name(long value);  // strict, loose, none
std::string row_status_name(long value);   // active ... destroy

}  // namespace imagecheck

#endif
