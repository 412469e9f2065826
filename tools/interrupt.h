// SIGINT, SIGTERM and SIGHUP (a closed terminal) as a request to stop: long
// loops poll interrupted() and wind down themselves, so temporary files are
// removed and counts reported.
#ifndef HALVO_TOOLS_INTERRUPT_H
#define HALVO_TOOLS_INTERRUPT_H

namespace halvo_tool {

// Installs the handlers. Blocking system calls are not restarted, so a
// write in progress returns early.
void catch_interrupts();

bool interrupted();

}  // namespace halvo_tool

#endif
