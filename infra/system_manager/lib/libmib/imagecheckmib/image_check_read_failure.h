/*
 * A read the check service did not answer: the mark the read paths set, and
 * the agent handler that turns it into an error of the whole request.
 *
 * A read handler of the old API can only answer a value or nothing, and the
 * agent takes nothing as "no such instance" (GET) or "no more rows here"
 * (GETNEXT, GETBULK: the walk moves on to the next subtree). That is right
 * when the service answered that it holds no such row, and wrong when it
 * could not be asked: a walk would end short with no sign of it. So a read
 * whose request failed sets the read-failure mark, and a handler that the
 * module puts in front of the agent's old-API helper of each object row
 * clears the mark before each variable and, when a GET, GETNEXT or GETBULK
 * variable set it, answers genErr for it, which fails the whole PDU.
 *
 * Which outcomes of a read request are which:
 * - the service answered: result 0 with a reply buffer (a row), or the
 *   service's own IMGCHKD_ERR_NOT_FOUND ("no such row", "nothing after this
 *   key"): no mark, the read answers as it always did;
 * - the read failed: every channel failure (no service, timeout, breaker
 *   open, broken connection, malformed reply, no memory), result 0 without a
 *   reply buffer, and every other result of the service (it could not serve
 *   the request): the mark is set.
 * The lookup at the start of a SET (the agent's RESERVE1 exact read) is left
 * as it is: the handler only looks at the mark for GET, GETNEXT and GETBULK.
 *
 * Internal to the module; called on the agent's thread only.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_READ_FAILURE_H
#define IMAGECHECKMIB_IMAGE_CHECK_READ_FAILURE_H

/* Takes the outcome of one read request (the channel's result and the reply
 * buffer it handed back, null if none) and sets the mark when the read
 * failed. */
void image_check_read_outcome(int result, const void *reply);

/* Whether a read failed since the mark was last cleared. */
bool image_check_read_failed(void);
void image_check_read_mark_clear(void);

/* Puts the read-failure handler in front of the agent's handler of each
 * object row that is registered, the summary table's rows too, once: a row
 * that has it already is left alone (init_image_check runs twice at each
 * load). The handler goes with
 * the row's registration when the row is unregistered. */
void image_check_read_failure_attach(void);

#endif
