/*
 * Result codes of the check service imagecheckd, as they travel back to the
 * caller in the result of a request/reply call (cmi_req_resp hands a
 * non-zero result through unchanged). 0 means the request was served; every
 * other value means it was refused and carries no reply payload. The values
 * are fixed: managers' tools and the module's tests may compare against them.
 * Plain C so that any client may include it.
 */
#ifndef IMAGECHECKD_IMAGECHECKD_RESULT_H
#define IMAGECHECKD_IMAGECHECKD_RESULT_H

enum {
    IMGCHKD_OK = 0,
    /* GET: no operation / finding / summary with that key. GETNEXT: none after the key.
     * DELETE: the index is not held. */
    IMGCHKD_ERR_NOT_FOUND = 0x49430001,
    /* ADD of an index that is already held; the held operation and its
     * findings stay as they are. */
    IMGCHKD_ERR_EXISTS = 0x49430002,
    /* ADD of index 0, which is never held. */
    IMGCHKD_ERR_BAD_INDEX = 0x49430003,
    /* ADD while max_operations operations are held. */
    IMGCHKD_ERR_FULL = 0x49430004,
    /* Payload length is not that of the request code's record (272 for 7977,
     * 1296 for 7978, 288 for 7979). */
    IMGCHKD_ERR_BAD_LENGTH = 0x49430005,
    /* Request code other than 7977, 7978 and 7979. */
    IMGCHKD_ERR_BAD_OPCODE = 0x49430006,
    /* msg_type not 1..4, or ADD / DELETE on the results code 7978 or the
     * summary code 7979. */
    IMGCHKD_ERR_BAD_MSG_TYPE = 0x49430007,
    /* The service could not serve a well-formed request: it ran out of
     * memory, or its database could not record an ADD or DELETE (nothing
     * changed). */
    IMGCHKD_ERR_INTERNAL = 0x49430008,
    /* ADD refused: the operation's charge would pass the findings budget
     * (max_findings_bytes) that all operations share. */
    IMGCHKD_ERR_BUDGET = 0x49430009,
    /* ADD or DELETE refused: its caller's deadline (deadline_ns of the
     * request's frame) had passed when it was about to be committed, so
     * nothing changed. */
    IMGCHKD_ERR_LATE = 0x4943000a,
};

#endif
