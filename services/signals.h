// Signals: a request to stop (SIGINT, SIGTERM, SIGHUP), and the watch on a
// mapped model that turns a SIGBUS from a file cut short into a clean end.
#ifndef HALVO_SERVICES_SIGNALS_H
#define HALVO_SERVICES_SIGNALS_H

#include <cstddef>
#include <string>
namespace halvo_services {

// SIGINT, SIGTERM and SIGHUP (a closed terminal) as a request to stop: long
// loops poll interrupted() and wind down themselves, so temporary files are
// removed and counts reported. catch_interrupts installs the handlers;
// blocking system calls are not restarted, so a write in progress returns
// early.
void catch_interrupts();
bool interrupted();

// A model file cut short while it is mapped makes reading the lost pages
// raise SIGBUS, which would end the process with half a line in its output.
// exit_on_model_fault installs a handler for the whole process that, for a
// fault in the model being watched, seals standard output at a line
// boundary (seal_output), writes
//   PREFIX: the model changed while in use: PATH was cut short while it was read
// to stderr and exits with status 1; any other SIGBUS keeps its default
// action. PREFIX names the program and command ("halvo hash").
void exit_on_model_fault(const std::string &prefix);

// The model the handler watches, one at a time. watch_model_open covers
// halvo_open itself, which reads the whole file for its fingerprint: a
// SIGBUS anywhere counts until watch_model_mapping narrows it to the
// mapping. unwatch_model ends the watch before the mapping is released.
void watch_model_open(const std::string &path);
void watch_model_mapping(const void *base, size_t size);
void unwatch_model();

// "the model changed while in use: PATH was cut short while it was read",
// the handler's message after its prefix.
std::string cut_short_message(const std::string &path);

// A last line the handler writes to standard output before it exits, for a
// reader that expects one (search --json's summary), while the model is
// watched. Set once the model is open.
void set_fault_output(const std::string &line);

}  // namespace halvo_services

#endif
