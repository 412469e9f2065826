#include "search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "signals.h"

namespace halvo_services {
namespace {

// Claims (kSearchClaim nonces) go out in increasing order and each thread
// works through its claim in order, so every nonce below the smallest
// position a thread has reached was tried.

// Offsets below are counted from the request's start.
struct shared_state {
  explicit shared_state(const search_request &req, uint64_t range)
      : limit(range), positions(static_cast<size_t>(req.threads)) {}

  std::atomic<uint64_t> next{0};  // the next claim
  // No nonce from here on is needed: max_results hits are known below it.
  std::atomic<uint64_t> limit;
  // Each thread's first untried offset; a thread that is between claims
  // shows the end of its last one, which is never more.
  std::vector<std::atomic<uint64_t>> positions;
  std::atomic<uint64_t> tried{0};
  std::atomic<bool> cancelled{false};  // callbacks.cancelled said so

  std::mutex mutex;                                           // guards what follows
  std::map<uint64_t, std::array<unsigned char, 32>> pending;  // hits not yet reported
  std::exception_ptr failure;                                 // the first a worker thread met
  uint64_t reported = 0;
  int running = 0;
  std::condition_variable done;
};

// Called with the mutex held once `pending` has new hits: with
// max_results hits known, nothing beyond the last of them is needed.
void lower_limit(const search_request &req, shared_state &st) {
  if (req.max_results == 0 || st.reported + st.pending.size() < req.max_results) return;
  auto last = st.pending.begin();
  std::advance(last, static_cast<long>(req.max_results - st.reported - 1));
  st.pending.erase(std::next(last), st.pending.end());
  const uint64_t limit = last->first + 1;
  if (limit < st.limit.load(std::memory_order_relaxed))
    st.limit.store(limit, std::memory_order_relaxed);
}

// `between` runs after each batch: the calling thread's turn at the
// callbacks while it searches too.
template <class Between>
void search_worker(const search_request &req, uint64_t range, shared_state &st,
                   std::atomic<uint64_t> &position, Between &&between) {
  unsigned char digests[kBatch * 32];
  halvo::workspace &ws = fitted_workspace(*req.model);
  for (;;) {
    const uint64_t begin = st.next.fetch_add(kSearchClaim, std::memory_order_relaxed);
    if (begin >= range) {
      position.store(range, std::memory_order_release);
      return;
    }
    position.store(begin, std::memory_order_release);
    const uint64_t end = std::min(begin + kSearchClaim, range);
    for (uint64_t o = begin; o < end; o += kBatch) {
      if (interrupted() || st.cancelled.load(std::memory_order_relaxed) ||
          o >= st.limit.load(std::memory_order_relaxed))
        return;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, end - o));
      const auto evaluate = [&]() noexcept {
        digest_range(*req.model, req.seed.data(), static_cast<uint32_t>(req.start + o), n, digests,
                     ws);
      };
      if (!req.guard) {
        evaluate();
      } else if (!req.guard([](void *e) noexcept { (*static_cast<decltype(evaluate) *>(e))(); },
                            const_cast<void *>(static_cast<const void *>(&evaluate)))) {
        // The batch was lost with the model: nothing from here on was tried.
        st.cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      st.tried.fetch_add(n, std::memory_order_relaxed);
      bool any = false;
      for (uint32_t i = 0; i < n && !any; i++) any = has_zero_bits(digests + 32 * i, req.zero_bits);
      if (any) {
        std::lock_guard lock(st.mutex);
        for (uint32_t i = 0; i < n; i++) {
          if (!has_zero_bits(digests + 32 * i, req.zero_bits)) continue;
          auto &d = st.pending[o + i];
          std::copy(digests + 32 * i, digests + 32 * i + 32, d.begin());
        }
        lower_limit(req, st);
      }
      // After the hits: whoever sees the new position sees them too.
      position.store(o + n, std::memory_order_release);
      between();
    }
  }
}

using clock_type = std::chrono::steady_clock;

}  // namespace

bool has_zero_bits(const unsigned char *digest, int zero_bits) {
  int k = 0;
  for (; k + 8 <= zero_bits; k += 8)
    if (digest[k / 8] != 0) return false;
  const int rest = zero_bits - k;
  return rest == 0 || (digest[k / 8] & ((1u << rest) - 1)) == 0;
}

search_result run_search(const search_request &req, const search_callbacks &callbacks) {
  const auto t0 = clock_type::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  };
  const uint64_t range = req.count;
  shared_state st(req, range);
  st.running = req.threads - 1;

  // Reports the hits below the smallest position, in order, up to
  // max_results; returns that position.
  uint64_t last_hit = 0;
  const auto report = [&] {
    uint64_t tried_below = range;
    for (const auto &p : st.positions)
      tried_below = std::min(tried_below, p.load(std::memory_order_acquire));
    std::vector<std::pair<uint64_t, std::array<unsigned char, 32>>> ready;
    {
      std::lock_guard lock(st.mutex);
      while (!st.pending.empty() && st.pending.begin()->first < tried_below &&
             (req.max_results == 0 || st.reported < req.max_results)) {
        ready.emplace_back(*st.pending.begin());
        st.pending.erase(st.pending.begin());
        st.reported++;
      }
    }
    for (const auto &[offset, digest] : ready) {
      last_hit = offset;
      if (callbacks.hit) callbacks.hit({static_cast<uint32_t>(req.start + offset), digest});
    }
    return tried_below;
  };

  // Progress, the cancellation check and the hits found so far, about ten
  // times a second.
  constexpr auto kTick = std::chrono::milliseconds(100);
  auto last_tick = clock_type::now();
  const auto tick = [&] {
    last_tick = clock_type::now();
    report();
    if (callbacks.progress) callbacks.progress(st.tried.load(std::memory_order_relaxed), elapsed());
    if (callbacks.cancelled && !st.cancelled.load(std::memory_order_relaxed) &&
        callbacks.cancelled())
      st.cancelled.store(true, std::memory_order_relaxed);
  };

  std::vector<std::thread> workers;
  // A callback that throws (output that cannot be written) ends the search:
  // the workers stop at their next batch and are joined before the
  // exception leaves.
  struct joiner {
    shared_state &st;
    std::vector<std::thread> &workers;
    ~joiner() {
      st.limit.store(0, std::memory_order_relaxed);
      for (std::thread &w : workers)
        if (w.joinable()) w.join();
    }
  } join_on_exit{st, workers};
  for (int t = 1; t < req.threads; t++) {
    workers.emplace_back([&, t] {
      std::exception_ptr failure;
      try {
        search_worker(req, range, st, st.positions[static_cast<size_t>(t)], [] {});
      } catch (...) {
        failure = std::current_exception();
        st.limit.store(0, std::memory_order_relaxed);
      }
      std::lock_guard lock(st.mutex);
      if (failure && !st.failure) st.failure = failure;
      st.running--;
      st.done.notify_all();
    });
  }
  // The calling thread searches as the first worker, so that a search on
  // one thread starts none and every thread keeps its workspace from one
  // search to the next; between its batches it makes the callbacks, then
  // waits for the others.
  search_worker(req, range, st, st.positions[0], [&] {
    if (clock_type::now() - last_tick >= kTick) tick();
  });
  {
    std::unique_lock lock(st.mutex);
    while (!st.done.wait_for(lock, kTick, [&] { return st.running == 0; })) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  for (std::thread &w : workers) w.join();
  // A worker that failed (no memory for its workspace) fails the search.
  if (st.failure) std::rethrow_exception(st.failure);

  search_result r{};
  const uint64_t tried_below = report();
  r.hits = st.reported;
  r.tried = st.tried.load();
  r.seconds = elapsed();
  if (req.max_results != 0 && r.hits == req.max_results) {
    r.outcome = search_result::found;
    r.resume = req.start + last_hit + 1;
  } else {
    r.resume = req.start + tried_below;
    r.outcome = tried_below < range ? search_result::interrupted
                : r.hits > 0        ? search_result::found
                                    : search_result::exhausted;
  }
  return r;
}

}  // namespace halvo_services
