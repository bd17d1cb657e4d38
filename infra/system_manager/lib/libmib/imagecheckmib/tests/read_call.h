// Calling a read handler of the module as the agent does: an object row with
// the column's magic and full OID, a request OID, the exact flag, and the
// agent's var_len and write-handler slots. What came back is a Read.
#ifndef IMAGECHECKMIB_TESTS_READ_CALL_H
#define IMAGECHECKMIB_TESTS_READ_CALL_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image_check_mib.h"

namespace fake {

using Arcs = std::vector<oid>;

inline Arcs operator+(Arcs arcs, const Arcs &more) {
    arcs.insert(arcs.end(), more.begin(), more.end());
    return arcs;
}

// R.1.1.<table>.1.<column>, the full OID of a column.
inline Arcs column_oid(oid table, oid column) {
    return {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99990, 1, 1, table, 1, column};
}

// var_len as the agent's slot holds it before the call.
constexpr size_t kUntouched = 0xdead;

struct Read {
    u_char *value;
    Arcs name;  // the request OID after the call
    size_t var_len;
    WriteMethod *write_method;

    std::string text() const { return std::string(reinterpret_cast<const char *>(value), var_len); }
};

inline Read call_read(FindVarMethod *handler, u_char magic, const Arcs &column, const Arcs &request, bool exact,
                      WriteMethod *slot) {
    struct variable vp;
    std::memset(&vp, 0, sizeof(vp));
    vp.magic = magic;
    vp.namelen = static_cast<u_char>(column.size());
    std::copy(column.begin(), column.end(), vp.name);

    oid name[MAX_OID_LEN] = {};
    std::copy(request.begin(), request.end(), name);
    size_t length = request.size();
    size_t var_len = kUntouched;
    u_char *value = handler(&vp, name, &length, exact ? 1 : 0, &var_len, &slot);
    return {value, Arcs(name, name + length), var_len, slot};
}

}  // namespace fake

#endif
