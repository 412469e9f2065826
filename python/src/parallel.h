// Work spread over threads that run without the GIL, with the calling
// thread waiting for them and still answering Ctrl-C.
#ifndef HALVO_PY_PARALLEL_H
#define HALVO_PY_PARALLEL_H

#include <atomic>
#include <cstdint>
#include <functional>

namespace halvo_py {

// Runs work(stop) on `threads` threads and returns when all have returned.
// Called with the GIL held; releases it while waiting and takes it back
// about ten times a second to run Python's signal handlers. When one raises
// (KeyboardInterrupt), stop is set, and the exception is raised once every
// thread has returned. An exception thrown by `work` on one thread sets
// stop too, and the first one is thrown once every thread has returned.
// `work` must not touch Python objects.
void run_threads(int threads, const std::function<void(const std::atomic<bool> &stop)> &work);

// Hands out [0, total) in claims of `chunk`, in increasing order.
class claims {
 public:
  claims(uint64_t total, uint64_t chunk) : total_(total), chunk_(chunk) {}
  // The next claim [*begin, *end), or false when none is left.
  bool next(uint64_t *begin, uint64_t *end);

 private:
  std::atomic<uint64_t> next_{0};
  uint64_t total_, chunk_;
};

}  // namespace halvo_py

#endif
