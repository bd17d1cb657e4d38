// Ctrl-C and SIGTERM while the command runs: the first one only sets a flag
// that the check flow reads between requests, so it can still destroy its
// check; a second one ends the process as usual. Installed once by main.
#ifndef TOOLS_IMAGECHECK_INTERRUPTION_H
#define TOOLS_IMAGECHECK_INTERRUPTION_H

namespace imagecheck {

void install_interrupt_handlers();
bool interrupted();

// Sleeps up to `seconds`, returning early once interrupted.
void sleep_unless_interrupted(double seconds);

}  // namespace imagecheck

#endif
