#include "worker_states.h"

#include <unistd.h>

#include <utility>

namespace halvo_py {
namespace {

// The states of verifiers that ended without the GIL, with the pid they
// were made in.
std::mutex orphan_mutex;
std::vector<std::pair<pid_t, PyThreadState *>> orphans;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030d0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// With the GIL. While the interpreter is not finalizing and this is the
// process the states were made in, the runtime has not let them go: no
// other thread can start the finalization while this one holds the GIL.
void let_go(pid_t pid, PyThreadState *state) {
  if (finalizing() || pid != getpid()) return;
  PyThreadState_Clear(state);
  PyThreadState_Delete(state);
}

}  // namespace

worker_states::worker_states() : interpreter_(PyInterpreterState_Get()), pid_(getpid()) {}

worker_states::~worker_states() {
  std::vector<PyThreadState *> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(states_);
  }
  if (left.empty()) return;
  std::lock_guard lock(orphan_mutex);
  for (PyThreadState *s : left) orphans.emplace_back(pid_, s);
}

void worker_states::adopt() {
  if (PyGILState_GetThisThreadState() != nullptr) return;
  std::lock_guard lock(mutex_);
  if (ending_) return;
  // Made bound to this thread and held once, so that taking and giving up
  // the GIL on it never clears it.
  states_.push_back(PyThreadState_New(interpreter_));
}

void worker_states::end() {
  std::lock_guard lock(mutex_);
  ending_ = true;
}

void worker_states::release() {
  std::vector<PyThreadState *> mine;
  {
    std::lock_guard lock(mutex_);
    mine.swap(states_);
  }
  for (PyThreadState *s : mine) let_go(pid_, s);
  release_orphans();
}

void release_orphans() {
  std::vector<std::pair<pid_t, PyThreadState *>> all;
  {
    std::lock_guard lock(orphan_mutex);
    all.swap(orphans);
  }
  for (const auto &[pid, state] : all) let_go(pid, state);
}

}  // namespace halvo_py
