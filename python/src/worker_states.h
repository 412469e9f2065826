// Python thread states for the threads of a verifier, which the interpreter
// does not know: each worker answers on one state made at its first answer
// and kept until the verifier ends, rather than on one made and cleared at
// every answer, whose clearing, done with the GIL held, keeps the thread
// just answered waiting for the GIL.
//
// The states are let go by a Python thread holding the GIL once the
// workers are joined, never by a worker as it ends: a thread that takes the
// GIL while the interpreter finalizes is ended where it stands. States the
// runtime has let go itself (at finalization, or in a forked child) are
// left to it.
#ifndef HALVO_PY_WORKER_STATES_H
#define HALVO_PY_WORKER_STATES_H

#include <Python.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace halvo_py {

class worker_states {
 public:
  // With the GIL, on the thread that makes the verifier.
  worker_states();
  // Hands what is still held to the next release_orphans().
  ~worker_states();
  worker_states(const worker_states &) = delete;
  worker_states &operator=(const worker_states &) = delete;

  // Before the calling thread takes the GIL to answer: a thread Python
  // does not know gets a state of its own, kept, unless the verifier is
  // ending. Any thread, without the GIL.
  void adopt();
  // No more states: the verifier's threads are about to be joined.
  void end();
  // With the GIL, once the threads are joined: the states go.
  void release();

 private:
  PyInterpreterState *interpreter_;
  pid_t pid_;
  std::mutex mutex_;
  bool ending_ = false;
  std::vector<PyThreadState *> states_;
};

// With the GIL: lets go the states of verifiers that ended on threads
// without it.
void release_orphans();

}  // namespace halvo_py

#endif
