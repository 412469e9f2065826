// A model file cut short while it is mapped makes every read of the lost
// pages raise SIGBUS, which would end the whole server. The handler here
// puts zero pages in place of the lost ones and marks the model as cut, so
// the read that faulted completes, on whatever thread it ran (the calling
// thread, the thread pool's, or the search's own), and the result computed
// from it is then thrown away by the call, which fails naming the file.
// A SIGBUS at any other address keeps the action it had before.
#ifndef HALVO_NODE_MODEL_FAULT_H
#define HALVO_NODE_MODEL_FAULT_H

#include <atomic>
#include <cstddef>

#include "halvo.h"

namespace halvo_node {

// The mapping of one open model, watched for its life: a fault in it sets
// `*cut`. Throws std::runtime_error when too many models are open at once.
class mapping_watch {
 public:
  mapping_watch(const void *base, size_t size, std::atomic<bool> *cut);
  ~mapping_watch();
  mapping_watch(const mapping_watch &) = delete;
  mapping_watch &operator=(const mapping_watch &) = delete;

 private:
  size_t slot_;
};

// halvo_open with a SIGBUS on this thread taken as a fault in the file it
// reads for the fingerprint; `*cut` tells whether there was one, and the
// model, if opened, then holds zero pages and must be closed.
int open_watched(const char *path, halvo_model *model, bool *cut);

}  // namespace halvo_node

#endif
