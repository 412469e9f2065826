#include "claims.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace halvo_services {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);

class claim_run {
 public:
  claim_run(const claims &c, const std::function<void(uint64_t, uint64_t)> &step)
      : c_(c), step_(step) {}

  bool run() {
    const uint64_t count = c_.total / c_.chunk + (c_.total % c_.chunk != 0);
    const auto helpers =
        static_cast<int>(std::min<uint64_t>(count, static_cast<uint64_t>(c_.threads))) - 1;
    std::vector<std::thread> pool;
    for (int t = 0; t < helpers; t++) {
      {
        const std::lock_guard lock(mutex_);
        running_++;
      }
      try {
        pool.emplace_back([this] {
          work(false);
          const std::lock_guard lock(mutex_);
          running_--;
          done_.notify_all();
        });
      } catch (const std::system_error &) {
        // No more threads to be had: those started share the work.
        const std::lock_guard lock(mutex_);
        running_--;
        break;
      }
    }
    work(true);
    wait_for_helpers();
    for (std::thread &t : pool) t.join();
    if (failed_) std::rethrow_exception(failed_);
    return !polled_stop_;
  }

 private:
  // Claims until none is left or the claims are stopped; the calling
  // thread polls between its claims.
  void work(bool calling) {
    try {
      while (!stop_.load(std::memory_order_relaxed)) {
        const uint64_t begin = next_.fetch_add(c_.chunk, std::memory_order_relaxed);
        if (begin >= c_.total) return;
        step_(begin, std::min(begin + c_.chunk, c_.total));
        if (calling && clock_type::now() - last_poll_ >= kTick) poll();
      }
    } catch (...) {
      stop_.store(true, std::memory_order_relaxed);
      const std::lock_guard lock(mutex_);
      if (!failed_) failed_ = std::current_exception();
    }
  }

  // A poll that throws stops the claims as a failed step does.
  void poll() {
    last_poll_ = clock_type::now();
    if (!c_.poll || polled_stop_) return;
    try {
      polled_stop_ = c_.poll();
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failed_) failed_ = std::current_exception();
      polled_stop_ = true;
    }
    if (polled_stop_) stop_.store(true, std::memory_order_relaxed);
  }

  void wait_for_helpers() {
    std::unique_lock lock(mutex_);
    while (!done_.wait_for(lock, kTick, [&] { return running_ == 0; })) {
      lock.unlock();
      poll();
      lock.lock();
    }
  }

  const claims &c_;
  const std::function<void(uint64_t, uint64_t)> &step_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> stop_{false};
  bool polled_stop_ = false;  // the calling thread's alone
  clock_type::time_point last_poll_ = clock_type::now();
  std::mutex mutex_;  // guards what follows
  std::condition_variable done_;
  int running_ = 0;
  std::exception_ptr failed_;
};

}  // namespace

bool run_claims(const claims &c, const std::function<void(uint64_t begin, uint64_t end)> &step) {
  claim_run r(c, step);
  return r.run();
}

}  // namespace halvo_services
