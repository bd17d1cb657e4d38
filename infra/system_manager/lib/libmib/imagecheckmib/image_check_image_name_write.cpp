// Write handler of vorlanImageCheckImageName, the image URI of an operation
// row. RESERVE1 checks the value: its type, its length, and that no zero
// octet stands inside it (the name could not be stored whole: it travels as
// zero-terminated text); RESERVE2 turns the URI into a local path through the
// platform and stores it in the row's pending copy.
// Doing the work in RESERVE2 lets a row created by the RowStatus write in
// RESERVE1 of the same request be found, whatever the order of the variables.
// Nothing is sent to the check service here: the name travels inside the row
// when the row is activated. Later phases restore nothing.
#include <cstring>

#include "image_check_console.h"
#include "image_check_mib.h"
#include "image_check_trace.h"
#include "uriutil.h"

namespace {

// The URI: at most this many value octets, then a zero octet.
constexpr size_t kUriMaxOctets = 255;
// The conversion's output buffer, and the size passed to it.
constexpr uint32_t kPathBufferSize = 255;
// Characters of the path kept in imageName, before its terminating zero.
constexpr size_t kImageNameMaxChars = IMGCHK_IMAGE_NAME_SIZE - 1;
constexpr uint32_t kUriFlags = 0;

uint32_t index_of(const oid *name, size_t length) {
    return length == 0 ? 0 : static_cast<uint32_t>(name[length - 1]);
}

int reserve1(const u_char *value, u_char type, size_t length) {
    if (type != ASN_OCTET_STR) {
        image_check_err("write to vorlanImageCheckImageName not ASN_OCTET_STR\n");
        return SNMP_ERR_WRONGTYPE;
    }
    if (length > kUriMaxOctets) {
        image_check_err("write to vorlanImageCheckImageName: bad length\n");
        imageCheckTrace(IMGCHK_DBG_ERROR, "write to ImageCheckImageName: bad length\n");
        return SNMP_ERR_WRONGLENGTH;
    }
    if (length > 0 && std::memchr(value, '\0', length) != nullptr) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "write to ImageCheckImageName: zero octet inside the name\n");
        return SNMP_ERR_WRONGVALUE;
    }
    return SNMP_ERR_NOERROR;
}

int reserve2(const u_char *value, size_t length, const oid *name, size_t name_length) {
    ImageCheckOpEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.index = index_of(name, name_length);
    imageCheckTrace(IMGCHK_DBG_TRACE,
                    "calling getImageCheckOpEntry from RESERVE2 of set_vorlanImageCheckImageName for index =%d....\n",
                    static_cast<int32_t>(entry.index));
    if (getImageCheckOpEntry(&entry) != 0) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "getImageCheckOpEntry FAILED, returning NOSUCHNAME. from RESERV2 of "
                                          "set_vorlanImageCheckImageName\n");
        return SNMP_ERR_NOSUCHNAME;
    }

    // RESERVE1 has refused longer values; the bound only keeps the copy
    // inside the buffer should the agent ever skip it.
    char uri[kUriMaxOctets + 1];
    const size_t uri_length = length < kUriMaxOctets ? length : kUriMaxOctets;
    if (uri_length > 0) std::memcpy(uri, value, uri_length);
    uri[uri_length] = '\0';
    imageCheckTrace(IMGCHK_DBG_TRACE, "set_vorlanImageCheckImageName: calling uriutil_uri_to_path for destination file %s\n",
                    uri);

    char path[kPathBufferSize] = {};
    const int converted = uriutil_uri_to_path(uri, path, kPathBufferSize, kUriFlags);
    if (converted != 0) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "uriutil_uri_to_path for imageName returned ERROR. = %d\n", converted);
        return SNMP_ERR_WRONGVALUE;
    }

    // At most 254 characters and the zero; the rest of the field is zeroed
    // so that no octet of an earlier, longer name travels with the row.
    const size_t path_length = strnlen(path, kImageNameMaxChars);
    std::memset(entry.imageName, 0, sizeof(entry.imageName));
    std::memcpy(entry.imageName, path, path_length);

    if (setImageCheckOpEntry(&entry) != 0) {
        imageCheckTrace(IMGCHK_DBG_ERROR, "setImageCheckOpEntry FAILED, returning GENERR from RESERVE2 of "
                                          "set_vorlanImageCheckImageName.\n");
        return SNMP_ERR_GENERR;
    }
    return SNMP_ERR_NOERROR;
}

}  // namespace

extern "C" int set_vorlanImageCheckImageName(int action_code, u_char *var_val, u_char var_val_type,
                                             size_t var_val_len, u_char * /*statP*/, oid *name, size_t length) {
    imageCheckTrace(IMGCHK_DBG_TRACE, "Entering set_vorlanImageCheckImageName ....\n");
    switch (action_code) {
    case RESERVE1:
        return reserve1(var_val, var_val_type, var_val_len);
    case RESERVE2:
        return reserve2(var_val, var_val_len, name, length);
    default:
        // ACTION, COMMIT, FREE, UNDO and anything above: nothing to do.
        return SNMP_ERR_NOERROR;
    }
}
