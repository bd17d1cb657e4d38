/*
 * The operation index a request OID names below one column of a table
 * indexed by the operation index alone (the operation table and the summary
 * table). Pure; the callers trace the steps in their own words.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_OP_INSTANCE_H
#define IMAGECHECKMIB_IMAGE_CHECK_OP_INSTANCE_H

#include <cstddef>
#include <cstdint>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

struct ImageCheckOpInstance {
    bool ask;        // false: an exact read with more arcs than an instance; nothing to ask
    bool below;      // the OID lies below the column and its first arc names the index
    uint32_t index;  // the index to ask for: the first arc when below, else 0
};

/* `column` is the column's OID (`column_length` arcs), name/length the
 * request OID. An exact read takes the one arc after the column; a read next
 * from a shorter OID, from before the column or from another column starts
 * at index 0, and one with more arcs than an instance from the first of
 * them. Arcs are unsigned 32-bit numbers. */
inline ImageCheckOpInstance image_check_op_instance(const oid *column, size_t column_length, const oid *name,
                                                    size_t length, bool exact) {
    ImageCheckOpInstance instance{true, false, 0};
    if (length <= column_length) return instance;
    if (exact && length > column_length + 1) {
        instance.ask = false;
        return instance;
    }
    if (snmp_oid_compare(name, column_length, column, column_length) == 0) {
        instance.below = true;
        instance.index = static_cast<uint32_t>(name[column_length]);
    }
    return instance;
}

#endif
