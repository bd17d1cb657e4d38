/*
 * Completions: the checks activated through this agent that are still in
 * progress, followed until they end, and the vorlanImageCheckCompleted
 * notification each one sends when it does.
 *
 * COMMIT of an activation whose ADD the service accepted follows its index;
 * a destroy through this agent, and a withdrawal of an ADD whose outcome was
 * unknown, stop following it. The module has no thread: one repeating agent
 * alarm (snmp_alarm_register_hr), run by snmpd's main loop between requests,
 * is registered at the first follow and unregistered when nothing is left to
 * follow. Each run sends one summary GET per followed index, oldest first:
 *
 *   final status (compatible, incompatible, failed)  the notification goes
 *       through snmpd's own notification sinks (send_v2trap: trap2sink,
 *       informsink, trapsess; none configured, nothing leaves), and the
 *       index is no longer followed;
 *   the service holds no such operation  (destroyed through another agent,
 *       lost by the service) nothing is sent, the index is no longer
 *       followed;
 *   the service did not answer  the run ends there, every index is asked
 *       again at the next run (a stopped service costs one refusal per run);
 *   any other failure  the index stays followed.
 *
 * At most kMaxFollowedChecks indexes are followed; a follow beyond gives the
 * oldest up, with a line: its end sends nothing. The settings
 * module.notifications.enabled (0: nothing is followed, no alarm, no
 * request) and module.notifications.interval_ms (between runs) are read at
 * the first follow after load. image_check_completions_release() cancels the
 * alarm and forgets every index; the library's unload routine calls it.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_COMPLETIONS_H
#define IMAGECHECKMIB_IMAGE_CHECK_COMPLETIONS_H

#include <cstdint>

// Most checks followed at once.
constexpr uint32_t kMaxFollowedChecks = 1024;

// Follows the check of `index`, whose activation the service accepted.
void image_check_follow(uint32_t index);

// Stops following the check of `index`, if it is followed.
void image_check_unfollow(uint32_t index);

// Asks the service how each followed check stands (the alarm's work).
void image_check_run_completions(void);

// How many checks are followed.
uint32_t image_check_followed(void);

// Cancels the alarm, forgets every followed check and the settings.
void image_check_completions_release(void);

#endif
