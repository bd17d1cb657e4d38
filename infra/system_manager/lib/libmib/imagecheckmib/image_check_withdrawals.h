/*
 * Withdrawals: ADDs whose outcome the module does not know, taken back once
 * the check service answers again.
 *
 * An ADD that timed out, whose connection broke or whose reply was not a
 * well-formed frame may have reached the service, and the service commits
 * an ADD before it replies: it may hold the operation although the SET that
 * sent it answered genErr (a crash between the commit and the reply, and the
 * restarted service reads the operation back and checks it). So such an
 * index is remembered, and a DELETE of it is sent once the service answers
 * again; the same holds for the DELETE with which UNDO withdraws an accepted
 * ADD when the service could not be asked. An ADD refused at once with
 * nothing sent (nothing listening, the breaker open) needs no withdrawal,
 * and neither does one the service answered. A later ADD or DELETE of the
 * index that the service accepts ends its withdrawal: what the manager did
 * since stands.
 *
 * The module has no thread of its own and answers managers on the agent's
 * one thread, so the DELETEs are sent from an agent alarm
 * (snmp_alarm_register), which snmpd's main loop runs between requests. The
 * alarm is armed only while withdrawals are outstanding; each run sends them
 * oldest first and stops at the first that the service does not answer (the
 * channel's breaker then refuses the rest at once anyway). At most
 * kMaxWithdrawals indexes are remembered; beyond, the oldest is given up with
 * a line. image_check_withdrawals_release() cancels the alarm and forgets
 * every index; the library's unload routine calls it.
 */
#ifndef IMAGECHECKMIB_IMAGE_CHECK_WITHDRAWALS_H
#define IMAGECHECKMIB_IMAGE_CHECK_WITHDRAWALS_H

#include <cstdint>

// Most indexes whose withdrawal is outstanding.
constexpr uint32_t kMaxWithdrawals = 1024;

// Seconds between the alarm's runs.
constexpr unsigned kWithdrawalIntervalS = 1;

// Whether a request with this channel result may have reached the service
// without its reply reaching the module.
bool image_check_reply_lost(int result);

// Whether the service did not answer a request with this result: a result
// of the channel itself, not of the service.
bool image_check_not_answered(int result);

// Remembers `index` for a withdrawal and arms the alarm.
void image_check_withdraw_later(uint32_t index);

// Ends the withdrawal of `index`, if one is outstanding.
void image_check_withdrawal_done(uint32_t index);

// Sends the outstanding withdrawals (the alarm's work).
void image_check_run_withdrawals(void);

// How many withdrawals are outstanding.
uint32_t image_check_withdrawals_outstanding(void);

// Cancels the alarm and forgets every outstanding withdrawal.
void image_check_withdrawals_release(void);

#endif
