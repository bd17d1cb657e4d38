// Fault injection for the whole-system tests: a crash at one chosen point of
// the service, to show what callers observe. Off unless the environment
// variable names the point when the service starts; nothing else reads it.
//
// IMAGECHECKD_FAULT_INJECTION=kill-after-add-commit: the service kills
// itself (SIGKILL) right after an ADD was committed to the store and its
// database, before the reply is sent, so the caller gets no reply for an
// operation that the restarted service reads back.
#ifndef IMAGECHECKD_FAULT_INJECTION_H
#define IMAGECHECKD_FAULT_INJECTION_H

namespace imagecheckd {

// An ADD has just been committed and is not answered yet.
void fault_point_add_committed();

}  // namespace imagecheckd

#endif
