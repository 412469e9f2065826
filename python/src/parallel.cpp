#include "parallel.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo_py {

namespace py = pybind11;

void run_threads(int threads, const std::function<void(const std::atomic<bool> &stop)> &work) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
  bool signalled = false;
  std::exception_ptr failed;
  std::vector<std::thread> workers;
  {
    py::gil_scoped_release unlocked;
    const auto body = [&] {
      std::exception_ptr error;
      try {
        work(stop);
      } catch (...) {
        error = std::current_exception();
        stop = true;
      }
      std::lock_guard lock(mutex);
      if (error && !failed) failed = error;
      running--;
      done.notify_all();
    };
    try {
      for (int t = 0; t < threads; t++) {
        {
          std::lock_guard lock(mutex);
          running++;
        }
        try {
          workers.emplace_back(body);
        } catch (...) {
          std::lock_guard lock(mutex);
          running--;
          throw;
        }
      }
    } catch (...) {
      stop = true;
      for (std::thread &w : workers) w.join();
      throw;
    }
    std::unique_lock lock(mutex);
    while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
      if (signalled) continue;
      lock.unlock();
      {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
          signalled = true;
          stop = true;
        }
      }
      lock.lock();
    }
    lock.unlock();
    for (std::thread &w : workers) w.join();
  }
  if (failed) {
    if (signalled) PyErr_Clear();
    std::rethrow_exception(failed);
  }
  if (signalled) throw py::error_already_set();
}

bool claims::next(uint64_t *begin, uint64_t *end) {
  const uint64_t b = next_.fetch_add(chunk_, std::memory_order_relaxed);
  if (b >= total_) return false;
  *begin = b;
  *end = std::min(b + chunk_, total_);
  return true;
}

}  // namespace halvo_py
