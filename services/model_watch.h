// The watch on mapped models: a model file cut short while it is mapped
// makes every read of the lost pages raise SIGBUS, which would end the
// process. One handler for the whole process takes such a fault, marks the
// model as cut and, by the process's policy, either ends the process
// (the tool: set_cut_action) or puts zero pages in place of the lost ones,
// so that the read that faulted completes on whatever thread it ran and
// the call that made it, seeing the mark, throws its result away (the
// bindings). A SIGBUS at any other address, or one sent by kill, goes to
// the handler that was there before, or to the default action; a handler
// installed later is chained the same way once keep_handler finds it.
#ifndef HALVO_SERVICES_MODEL_WATCH_H
#define HALVO_SERVICES_MODEL_WATCH_H

#include <atomic>
#include <cstddef>
#include <stdexcept>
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

// Puts the watch's handler back over one installed after it, which then
// gets the SIGBUSes that are no model's, before the handlers it replaced.
// Cheap when the handler is in place: a query of the signal's action.
// For each call that reads a model, as a handler may be installed at any
// time; safe on any number of threads at once.
void keep_handler();

// The most models a process may hold open at once, all its threads
// together: the handler's table of mappings is fixed.
inline constexpr size_t kMaxOpenModels = 4096;

class too_many_models : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mapping of one open model, watched for its life: a fault in it sets
// `*cut`. Throws too_many_models when kMaxOpenModels are watched already.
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
// in the file it reads for the fingerprint: the open then ends at the
// first lost page, `*cut` is set and the model is closed again.
int open_watched(const std::string &path, halvo_model *model, bool *cut);

}  // namespace halvo_services

#endif
