// The watch on mapped models: a model file cut short while it is mapped
// makes every read of the lost pages raise SIGBUS, which would end the
// process. One handler for the whole process takes such a fault, marks the
// model as cut and, by the process's policy, either ends the process
// (the tool: set_cut_action) or puts zero pages in place of the lost ones,
// so that the read that faulted completes on whatever thread it ran and
// the call that made it, seeing the mark, throws its result away (the
// bindings). A SIGBUS at any other address, or one sent by kill, goes to
// the handler that was there before, or to the default action.
#ifndef HALVO_SERVICES_MODEL_WATCH_H
#define HALVO_SERVICES_MODEL_WATCH_H

#include <atomic>
#include <cstddef>
#include <string>

#include "halvo.h"

namespace halvo_services {

// "the model changed while in use: PATH was cut short while it was read".
std::string cut_short_message(const std::string &path);

// Called by the handler, ahead of the zero pages, with the cut model's
// cut_short_message; it must be async-signal-safe. An action that returns
// leaves the fault to the zero pages. Set once, before any model opens.
using cut_action = void (*)(const char *message);
void set_cut_action(cut_action action);

// The mapping of one open model, watched for its life: a fault in it sets
// `*cut`. Throws std::runtime_error when too many models are open at once.
class mapping_watch {
 public:
  mapping_watch(const void *base, size_t size, const std::string &path, std::atomic<bool> *cut);
  ~mapping_watch();
  mapping_watch(const mapping_watch &) = delete;
  mapping_watch &operator=(const mapping_watch &) = delete;

 private:
  size_t slot_;
  std::string message_;  // read by the handler
};

// halvo_open of `path`, a SIGBUS on this thread meanwhile taken as a fault
// in the file it reads for the fingerprint. `*cut` tells whether there was
// one; the model, if opened, then holds zero pages and must be closed.
int open_watched(const std::string &path, halvo_model *model, bool *cut);

}  // namespace halvo_services

#endif
