// One SNMP variable as plain data: its OID, its ASN.1 type (or exception
// type: noSuchObject, noSuchInstance, endOfMibView) and its value, integer or
// octets. What the session helper sends and returns; no net-snmp memory is
// kept in it.
#ifndef TOOLS_IMAGECHECK_VARBIND_H
#define TOOLS_IMAGECHECK_VARBIND_H

#include <string>

#include "mib_objects.h"

namespace imagecheck {

struct Varbind {
    Oid name;
    unsigned char type = 0;  // ASN_INTEGER, ASN_OCTET_STR, ... or 0 for a GET request
    long integer = 0;
    std::string text;
};

Varbind integer_varbind(Oid name, long value);
Varbind string_varbind(Oid name, std::string value);

// True for noSuchObject, noSuchInstance and endOfMibView.
bool is_exception(const Varbind &v);

}  // namespace imagecheck

#endif
