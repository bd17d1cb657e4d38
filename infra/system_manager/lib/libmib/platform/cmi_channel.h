/*
 * Request channel of the platform: one synchronous request/reply call to the
 * device's services.
 *
 * cmi_req_resp sends one request and returns when the reply is in or the
 * request has failed. Every call is bounded in time: a missing service fails
 * at once and a service that does not answer fails within the channel's time
 * limit (a platform setting); after such a timeout, calls fail at once until
 * a probe call, at most one per probe interval (a platform setting), finds
 * the service answering again. Every request carries its caller's deadline:
 * a request the service reads after it is never handed to the service, and
 * a service that waits before it acts checks it again right before it
 * commits a change (imagecheckd: every ADD and DELETE). The window left is
 * the reply: a change committed just before the deadline may have its reply
 * lost (the service crashes right after the commit, the connection breaks,
 * the reply comes too late), and the caller then gets CMI_ERR_TIMEOUT,
 * CMI_ERR_IO or CMI_ERR_PROTOCOL for a change that was made; results that
 * come at once with nothing sent (CMI_ERR_NO_SERVICE, CMI_ERR_UNAVAILABLE,
 * CMI_ERR_ARGUMENT) never mean that. A reply buffer handed back belongs to the
 * caller, who releases it with free(). Safe to call from several threads; calls
 * on one process's connection are served one at a time.
 */
#ifndef PLATFORM_CMI_CHANNEL_H
#define PLATFORM_CMI_CHANNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t mts_queue_handle_t;

/* Results of cmi_req_resp besides 0 (success). A service may answer with a
 * non-zero result of its own, which is handed through unchanged. */
enum {
    CMI_ERR_NO_SERVICE = 0x43490001, /* nothing listens at the service's address */
    CMI_ERR_TIMEOUT = 0x43490002,    /* no reply within the channel's time limit */
    CMI_ERR_IO = 0x43490003,         /* the connection broke during the request */
    CMI_ERR_PROTOCOL = 0x43490004,   /* the reply was not a well-formed frame */
    CMI_ERR_ARGUMENT = 0x43490005,   /* bad arguments (no length, oversized request) */
    CMI_ERR_NO_MEMORY = 0x43490006,  /* no memory for the reply buffer */
    CMI_ERR_UNAVAILABLE = 0x43490007, /* refused at once: a call timed out lately and no probe
                                         has found the service answering since */
};

/* Largest request or reply payload the channel carries, in bytes. */
#define CMI_MAX_PAYLOAD 65536u

/*
 * opcode, msg_type: what is asked; carried to the service unchanged.
 * request: `*length` bytes of payload.
 * reply: null when no reply payload is wanted; otherwise it must point at a
 *   null pointer, which receives a malloc'd buffer holding the reply payload
 *   (left null when the reply has no payload).
 * length: in, the request length; out, the reply payload length.
 * flags1, flags2, timeout_class, queue, priority: fixed arguments of the
 *   caller's convention; the queue names the caller's reply queue.
 */
int cmi_req_resp(uint32_t opcode, uint32_t msg_type, const void *request, void **reply,
                 uint32_t *length, uint32_t flags1, uint32_t flags2, uint32_t timeout_class,
                 mts_queue_handle_t queue, uint32_t priority);

#ifdef __cplusplus
}
#endif

#endif
