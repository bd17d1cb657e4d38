// Numeric OIDs and names of the image-check subtree; see mib_objects.h.
#include "mib_objects.h"

#include <algorithm>
#include <array>

#ifndef IMGCHK_ENTERPRISE_NUMBER
#error "IMGCHK_ENTERPRISE_NUMBER must be defined by the build"
#endif

namespace imagecheck {

namespace {

// Builds numeric OIDs by adding arcs to registration_oid, and turns OIDs and enumerated numbers
// back into names for messages. The columns of the three tables all come from table_column, and
// the per-check functions add the row index to that. object_name goes the other way: it tries the
// kColumns entries with suffix_after and writes the arcs left over with dotted.
struct Column {
    oid table;  // 1 operation table, 2 results table, 3 summary table
    oid column;
    const char *name;
};

// The size is fixed at 12: an extra row does not compile until it is raised, and a removed row
// would leave an entry with a null name. A column not listed here still works as an OID but shows
// up in messages as numbers.
constexpr std::array<Column, 12> kColumns{{
    {1, kColImageName, "vorlanImageCheckImageName"},
    {1, kColStatus, "vorlanImageCheckStatus"},
    {1, kColEntryStatus, "vorlanImageCheckEntryStatus"},
    {2, kColFeatureName, "vorlanImgChkFeatureName"},
    {2, kColCapText, "vorlanImgChkCapText"},
    {2, kColCapReq, "vorlanImgChkCapReq"},
    {2, kColDescr, "vorlanImgChkDescr"},
    {3, kColStartTime, "vorlanImageCheckStartTime"},
    {3, kColEndTime, "vorlanImageCheckEndTime"},
    {3, kColStrictCount, "vorlanImageCheckStrictCount"},
    {3, kColLooseCount, "vorlanImageCheckLooseCount"},
    {3, kColFailureReason, "vorlanImageCheckFailureReason"},
}};

Oid table_column(oid table, oid column) {
    Oid name = registration_oid();
    // For table 3 and column 2 this appends 1.1.3.1.2 to the registration OID.
    name.insert(name.end(), {1, 1, table, 1, column});
    return name;
}

std::string enum_name(long value, const char *const *names, long count) {
    // The enumerations start at 1 and the array at 0: status 2 reads names[1], "compatible", while
    // 0 or 5 gives unknown(0) or unknown(5). count must match the array's length.
    if (value >= 1 && value <= count) return names[value - 1];
    return "unknown(" + std::to_string(value) + ")";
}

}  // namespace

Oid registration_oid() {
    return {1, 3, 6, 1, 4, 1, static_cast<oid>(IMGCHK_ENTERPRISE_NUMBER), 9, 99990};
}

Oid op_column(oid column) { return table_column(1, column); }

Oid op_instance(oid column, uint32_t index) {
    Oid name = op_column(column);
    name.push_back(index);
    return name;
}

Oid results_column(oid column) { return table_column(2, column); }

// Names a prefix, not an instance: the feature and capability indexes follow it, so it covers all
// findings of one check.
Oid results_of(oid column, uint32_t index) {
    Oid name = results_column(column);
    name.push_back(index);
    return name;
}

Oid summary_column(oid column) {
    return table_column(3, column);
}

Oid summary_instance(oid column, uint32_t index) {
    Oid name = summary_column(column);
    name.push_back(index);
    return name;
}

std::optional<Oid> suffix_after(const Oid &prefix, const Oid &name) {
    // The length is tested first so that std::equal cannot read past the end of a shorter name.
    // Equal OIDs give an empty suffix, not nullopt.
    if (name.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), name.begin())) return std::nullopt;
    return Oid(name.begin() + static_cast<long>(prefix.size()), name.end());
}

std::string dotted(const Oid &name) {
    std::string out;
    for (oid arc : name) {
        if (!out.empty()) out += '.';
        out += std::to_string(arc);
    }
    return out;
}

std::string object_name(const Oid &name) {
    for (const Column &c : kColumns) {
        const std::optional<Oid> rest = suffix_after(table_column(c.table, c.column), name);
        if (!rest) continue;
        std::string out = c.name;
        // An instance gets its index arcs after the name, as in ".3"; a bare column gets no
        // trailing dot.
        if (!rest->empty()) out += "." + dotted(*rest);
        return out;
    }
    return dotted(name);
}

std::string status_name(long value) {
    static const char *const names[] = {"inProgress", "compatible", "incompatible", "failed"};
    return enum_name(value, names, 4);
}

std::string requirement_name(long value) {
    static const char *const names[] = {"strict", "loose", "none"};
    return enum_name(value, names, 3);
}

std::string row_status_name(long value) {
    static const char *const names[] = {"active",      "notInService",  "notReady",
                                        "createAndGo", "createAndWait", "destroy"};
    return enum_name(value, names, 6);
}

}  // namespace imagecheck
