// The tool's answer to a model cut short under a command: a SIGBUS from
// its mapping would end the process with half a line in its output.
#ifndef HALVO_TOOL_FAULT_EXIT_H
#define HALVO_TOOL_FAULT_EXIT_H

#include <string>

namespace halvo_tool {

// From now on, a fault in a model the command opened seals standard output
// at a line boundary (seal_output), writes
//   PREFIX: the model changed while in use: PATH was cut short while it was read
// to stderr and exits with status 1. PREFIX names the program and command
// ("halvo hash"). Any other SIGBUS keeps its default action.
void exit_on_model_fault(const std::string &prefix);

// A last line written to standard output before that exit, for a reader
// that expects one (search --json's summary). Set once the model is open.
void set_fault_output(const std::string &line);

}  // namespace halvo_tool

#endif
