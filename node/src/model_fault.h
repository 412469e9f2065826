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
#include <stdexcept>

#include "halvo.h"

namespace halvo_node {

// The most models a process may hold open at once, all its workers
// together: the handler's table of mappings is fixed.
inline constexpr size_t kMaxOpenModels = 4096;

class too_many_models : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mapping of one open model, watched for its life: a fault in it sets
// `*cut`. Throws too_many_models when kMaxOpenModels are open already.
class mapping_watch {
 public:
  mapping_watch(const void *base, size_t size, std::atomic<bool> *cut);
  ~mapping_watch();
  mapping_watch(const mapping_watch &) = delete;
  mapping_watch &operator=(const mapping_watch &) = delete;

 private:
  size_t slot_;
};

// halvo_open, with a SIGBUS on this thread taken as a fault in the file it
// reads for the fingerprint: the open then ends at once, `*cut` is set and
// the model, whose mapping may be made, must be closed. A path that is no
// regular file (a directory, a FIFO) is refused as HALVO_ERR_OPEN, as the
// tool refuses it, without being opened.
int open_watched(const char *path, halvo_model *model, bool *cut);

}  // namespace halvo_node

#endif
