// SIGINT, SIGTERM and SIGHUP (a closed terminal) as a request to stop: the
// long runs read stop_request() and wind down themselves, so temporary
// files are removed and counts reported.
#ifndef HALVO_TOOL_INTERRUPTS_H
#define HALVO_TOOL_INTERRUPTS_H

#include <atomic>

namespace halvo_tool {

// Installs the handlers; blocking system calls are not restarted, so a
// write or a read in progress returns early.
void catch_interrupts();

// Set by the handlers; what the services' runs take as their stop request.
const std::atomic<bool> *stop_request();
bool interrupted();

}  // namespace halvo_tool

#endif
