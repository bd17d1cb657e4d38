// Plain SNMP variables; see varbind.h.
#include "varbind.h"

#include <net-snmp/net-snmp-includes.h>

#include <utility>

namespace imagecheck {

// Builds SNMP variables as plain values and recognises the exception types that stand in place of
// a value. Each builder sets the one value field its type uses and leaves the other at its
// default.
Varbind integer_varbind(Oid name, long value) {
    Varbind v;
    v.name = std::move(name);
    v.type = ASN_INTEGER;
    v.integer = value;
    return v;
}

Varbind string_varbind(Oid name, std::string value) {
    Varbind v;
    v.name = std::move(name);
    v.type = ASN_OCTET_STR;
    v.text = std::move(value);
    return v;
}

bool is_exception(const Varbind &v) {
    return v.type == SNMP_NOSUCHOBJECT || v.type == SNMP_NOSUCHINSTANCE || v.type == SNMP_ENDOFMIBVIEW;
}

}  // namespace imagecheck
