// What the agent hands the module's handlers, built from a fuzz input: the
// variable of an object row as the agent's old-style interface passes it
// (the row's full column OID as its name), and request OIDs that start with
// any part of that column and go on with arbitrary 32-bit arcs.
//
// Header-only helpers for the module harnesses; one thread.
#ifndef FUZZ_HARNESS_MODULE_REQUEST_H
#define FUZZ_HARNESS_MODULE_REQUEST_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "image_check_mib.h"

namespace fuzzmodule {

// The agent's variable for row `row` of the module's object table: magic,
// type and handler of the row, name = registration OID + the row's suffix.
inline struct variable agent_variable(size_t row) {
    const struct variable7 &v = image_check_variables[row];
    struct variable out;
    std::memset(&out, 0, sizeof(out));
    out.magic = v.magic;
    out.type = static_cast<char>(v.type);
    out.acl = v.acl;
    out.findVar = v.findVar;
    size_t n = 0;
    for (oid arc : image_check_variables_oid) out.name[n++] = arc;
    for (u_char i = 0; i < v.namelen; ++i) out.name[n++] = v.name[i];
    out.namelen = static_cast<u_char>(n);
    return out;
}

// Reads a request OID: u8 count of leading arcs taken from `column`, u8 count
// of arcs after them, each a u32. Returns the arcs (at most MAX_OID_LEN).
inline std::vector<oid> request_oid(FuzzInput &in, const struct variable &column) {
    const size_t prefix = in.u8() % (column.namelen + 1u);
    std::vector<oid> arcs(column.name, column.name + prefix);
    const size_t extra = in.u8() % (MAX_OID_LEN - prefix + 1);
    for (size_t i = 0; i < extra; ++i) arcs.push_back(in.u32());
    return arcs;
}

// Whether `arcs` of `length` start with the column's OID.
inline bool starts_with_column(const oid *arcs, size_t length, const struct variable &column) {
    if (length < column.namelen) return false;
    for (u_char i = 0; i < column.namelen; ++i) {
        if (arcs[i] != column.name[i]) return false;
    }
    return true;
}

}  // namespace fuzzmodule

#endif
