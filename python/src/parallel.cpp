/*
 * Splits a range into claims that several threads take from one atomic counter while the GIL is
 * released. The calling thread starts the helpers, then claims alongside them and, when it is
 * Python's main thread, pauses between claims to run signal handlers. Failures and signals meet in
 * one stop flag, and the stored outcome is raised only after the helpers are joined and the GIL is
 * held again.
 */
#include "parallel.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo_py {

namespace py = pybind11;

bool handles_signals() {
  // Asked each time: after a fork the child's main thread is the forking one.
  const py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

void run_claims(int threads, uint64_t total, uint64_t chunk,
                const std::function<void(uint64_t begin, uint64_t end)> &step) {
  using clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(100);
  const bool polls = handles_signals();
  // Rounds up without forming total + chunk - 1, which could wrap; `chunk` must not be 0.
  const uint64_t claims = total / chunk + (total % chunk != 0);
  // The caller takes one share: 10 items in chunks of 4 make 3 claims, so at most 2 helpers. With
  // no items this is -1 and the loop starts none.
  const int spawned =
      static_cast<int>(std::min<uint64_t>(claims, static_cast<uint64_t>(threads))) - 1;

  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
  bool signalled = false;
  std::exception_ptr failed;
  auto last_check = clock::now();

  // Python's signal handlers, with the GIL; one that raises stops the claims.
  const auto check_signals = [&] {
    last_check = clock::now();
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
      signalled = true;
      stop = true;
    }
  };
  // Claims until none is left or stop is set; `between` runs after each.
  const auto work = [&](const auto &between) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= total) return;
        step(begin, std::min(begin + chunk, total));
        between();
      }
    } catch (...) {
      stop = true;
      std::lock_guard lock(mutex);
      if (!failed) failed = std::current_exception();
    }
  };

  std::vector<std::thread> workers;
  {
    py::gil_scoped_release unlocked;
    try {
      for (int t = 0; t < spawned; t++) {
        {
          std::lock_guard lock(mutex);
          // Counted before the thread exists, so that its own decrement cannot come first.
          running++;
        }
        try {
          workers.emplace_back([&] {
            work([] {});
            std::lock_guard lock(mutex);
            running--;
            done.notify_all();
          });
        } catch (...) {
          std::lock_guard lock(mutex);
          running--;
          throw;
        }
      }
    } catch (...) {
      stop = true;
      // The helpers use this frame's locals, and destroying a joinable std::thread terminates the
      // process.
      for (std::thread &w : workers) w.join();
      throw;
    }
    work([&] {
      if (polls && !signalled && clock::now() - last_check >= kTick) check_signals();
    });
    std::unique_lock lock(mutex);
    while (!done.wait_for(lock, kTick, [&] { return running == 0; })) {
      if (!polls || signalled) continue;
      // Helpers need the mutex to count themselves out, however long a handler runs.
      lock.unlock();
      check_signals();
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

}  // namespace halvo_py
