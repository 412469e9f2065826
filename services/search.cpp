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
#include <utility>
#include <vector>

#include "shares.h"

namespace halvo_services {
namespace {

// Claims (kSearchClaim nonces, fewer before a skipped range) go out in
// increasing order and each thread works through its claim in order, so
// every nonce below the smallest position a thread has reached was tried
// or skipped. A stopped thread finishes its claim first: once every thread
// has stopped, what was tried is exactly what lies below the next claim.

// Offsets below are counted from the request's start.

// The skipped offsets [begin, end), apart and in increasing order.
struct skipped {
  uint64_t begin, end;
};

// The request's skipped ranges as offsets within the range.
std::vector<skipped> skipped_offsets(const search_request &req) {
  std::vector<skipped> in;
  for (const nonce_range &r : req.skip) {
    if (r.first > r.last) continue;
    const uint64_t begin = r.first < req.start ? 0 : r.first - req.start;
    const uint64_t end = std::min<uint64_t>(uint64_t{r.last} + 1 - req.start, req.count);
    if (r.last >= req.start && begin < end) in.push_back({begin, end});
  }
  std::sort(in.begin(), in.end(),
            [](const skipped &a, const skipped &b) { return a.begin < b.begin; });
  std::vector<skipped> out;
  for (const skipped &r : in) {
    if (!out.empty() && r.begin <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

// A skipped range's nonces.
nonce_range nonces_of(const search_request &req, const skipped &k) {
  return {static_cast<uint32_t>(req.start + k.begin), static_cast<uint32_t>(req.start + k.end - 1)};
}

struct shared_state {
  explicit shared_state(const search_request &req, uint64_t range)
      : limit(range),
        skip(skipped_offsets(req)),
        positions(static_cast<size_t>(req.threads)),
        waiting(static_cast<size_t>(req.threads), false) {}

  // The first offset not skipped from `offset` on.
  uint64_t past_skipped(uint64_t offset) const {
    auto it = std::upper_bound(skip.begin(), skip.end(), offset,
                               [](uint64_t o, const skipped &r) { return o < r.end; });
    return it != skip.end() && it->begin <= offset ? it->end : offset;
  }
  // The first skipped offset after `offset`, or `range`.
  uint64_t next_skipped(uint64_t offset, uint64_t range) const {
    auto it = std::upper_bound(skip.begin(), skip.end(), offset,
                               [](uint64_t o, const skipped &r) { return o < r.begin; });
    return it != skip.end() ? it->begin : range;
  }

  // The claims so far end here: every offset below it is claimed or
  // skipped.
  std::atomic<uint64_t> next{0};
  // No nonce from here on is needed: max_results hits are known below it.
  std::atomic<uint64_t> limit;
  const std::vector<skipped> skip;
  // Each thread's first untried offset; a thread that is between claims
  // shows the end of its last one, which is never more, and one that has
  // ended the range, as it holds nothing back.
  std::vector<std::atomic<uint64_t>> positions;
  std::atomic<uint64_t> tried{0};
  std::atomic<bool> cancelled{false};  // callbacks.cancelled said so

  std::mutex mutex;                                           // guards what follows
  std::map<uint64_t, std::array<unsigned char, 32>> pending;  // hits not yet reported
  std::exception_ptr failure;                                 // the first a worker thread met
  uint64_t reported = 0;
  // Each thread waiting for room: it has finished its claims and claims
  // none while the mutex is held.
  std::vector<bool> waiting;
  int running = 0;
  // What the calling thread waits for: a thread ending or waiting for room
  // among the held hits moves `events`; a report makes room.
  uint64_t events = 0;
  std::condition_variable changed;
};

bool stop_requested(const search_request &req, const shared_state &st) {
  return (req.stop != nullptr && req.stop->load(std::memory_order_relaxed)) ||
         st.cancelled.load(std::memory_order_relaxed);
}

// No further claim is needed.
bool stopping(const search_request &req, const shared_state &st) {
  return stop_requested(req, st) ||
         st.next.load(std::memory_order_relaxed) >= st.limit.load(std::memory_order_relaxed);
}

// The next claim [begin, end): past the skipped offsets from the end of
// the last one and cut at the next skipped; begin is `range` or more when
// none is left.
std::pair<uint64_t, uint64_t> take_claim(shared_state &st, uint64_t range) {
  uint64_t next = st.next.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t begin = st.past_skipped(next);
    const uint64_t end =
        begin >= range ? begin
                       : std::min({begin + kSearchClaim, range, st.next_skipped(begin, range)});
    if (st.next.compare_exchange_weak(next, end, std::memory_order_relaxed)) return {begin, end};
  }
}

// Before a claim: while kHeldHits hits wait for the calling thread, the
// thread claims nothing, and counts as waiting, which lets the hits below
// every claim in progress go out. `wait` blocks a while, the lock held on
// return.
template <class Wait>
void wait_for_room(const search_request &req, const search_callbacks &callbacks, shared_state &st,
                   size_t thread, Wait &&wait) {
  std::unique_lock lock(st.mutex);
  if (st.pending.size() < kHeldHits) return;
  st.waiting[thread] = true;
  st.events++;
  st.changed.notify_all();
  if (callbacks.held_full) {
    lock.unlock();
    callbacks.held_full();
    lock.lock();
  }
  while (st.pending.size() >= kHeldHits && !stopping(req, st)) wait(lock);
  st.waiting[thread] = false;
}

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
// callbacks while it searches too; `wait` is the thread's wait for room.
template <class Between, class Wait>
void search_worker(const search_request &req, const search_callbacks &callbacks, uint64_t range,
                   shared_state &st, size_t thread, Between &&between, Wait &&wait) {
  unsigned char digests[kBatch * 32];
  halvo::workspace &ws = fitted_workspace(*req.model);
  std::atomic<uint64_t> &position = st.positions[thread];
  // Past its last claim, or past what is needed of it, the thread holds
  // back no report.
  struct ended {
    std::atomic<uint64_t> &position;
    uint64_t range;
    ~ended() { position.store(range, std::memory_order_release); }
  } at_end{position, range};
  for (;;) {
    wait_for_room(req, callbacks, st, thread, wait);
    if (stop_requested(req, st)) return;
    const auto [begin, end] = take_claim(st, range);
    if (begin >= range) return;
    position.store(begin, std::memory_order_release);
    for (uint64_t o = begin; o < end; o += kBatch) {
      // Past the limit nothing is needed; a stop waits for the claim's
      // end, so that nothing is left untried below a nonce tried.
      if (o >= st.limit.load(std::memory_order_relaxed)) return;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, end - o));
      digest_range(*req.model, req.seed.data(), static_cast<uint32_t>(req.start + o), n, digests,
                   ws);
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
      if (callbacks.batch_done) callbacks.batch_done(o, n);
      between();
    }
  }
}

using clock_type = std::chrono::steady_clock;

}  // namespace

bool has_zero_bits(const unsigned char *digest, int zero_bits) {
  return halvo_services::zero_bits(digest) >= zero_bits;
}

namespace {

// One search: the calling thread's part, the shared state and the threads.
class search_run {
 public:
  search_run(const search_request &req, const search_callbacks &callbacks)
      : req_(req),
        callbacks_(callbacks),
        st_(req, req.count),
        t0_(clock_type::now()),
        poll_(std::max<clock_type::duration>(req.tick, std::chrono::milliseconds(1))) {
    st_.running = req.threads - 1;
  }

  search_result run() {
    std::vector<std::thread> workers;
    // A callback that throws (output that cannot be written) ends the
    // search: the workers stop at their next batch and are joined before
    // the exception leaves.
    struct joiner {
      shared_state &st;
      std::vector<std::thread> &workers;
      ~joiner() {
        st.limit.store(0, std::memory_order_relaxed);
        {
          std::lock_guard lock(st.mutex);
          st.changed.notify_all();
        }
        for (std::thread &w : workers)
          if (w.joinable()) w.join();
      }
    } join_on_exit{st_, workers};
    for (int t = 1; t < req_.threads; t++) {
      workers.emplace_back([this, t] {
        std::exception_ptr failure;
        try {
          search_worker(
              req_, callbacks_, req_.count, st_, static_cast<size_t>(t), [] {},
              [this](std::unique_lock<std::mutex> &lock) {
                // Timed, for the stop request, which nobody signals.
                st_.changed.wait_for(lock, poll_);
              });
        } catch (...) {
          failure = std::current_exception();
          st_.limit.store(0, std::memory_order_relaxed);
        }
        std::lock_guard lock(st_.mutex);
        if (failure && !st_.failure) st_.failure = failure;
        st_.running--;
        st_.events++;
        st_.changed.notify_all();
      });
    }
    // The calling thread searches as the first worker, so that a search on
    // one thread starts none and every thread keeps its workspace from one
    // search to the next; between its batches it makes the callbacks, then
    // waits for the others.
    search_worker(
        req_, callbacks_, req_.count, st_, 0,
        [&] {
          if (clock_type::now() - last_tick_ >= req_.tick) tick();
        },
        [&](std::unique_lock<std::mutex> &lock) { report_while_full(lock); });
    wait_for_workers();
    for (std::thread &w : workers) w.join();
    // A worker that failed (no memory for its workspace) fails the search.
    if (st_.failure) std::rethrow_exception(st_.failure);
    return result(report());
  }

 private:
  double elapsed() const { return std::chrono::duration<double>(clock_type::now() - t0_).count(); }

  // Reports the hits below the smallest position, in order, up to
  // max_results; returns that position.
  uint64_t report() {
    std::vector<std::pair<uint64_t, std::array<unsigned char, 32>>> ready;
    uint64_t tried_below;
    {
      std::lock_guard lock(st_.mutex);
      // A waiting thread's claims are done, and it claims no more while
      // the lock is held: it holds back nothing below the next claim.
      const uint64_t claimed = st_.next.load(std::memory_order_relaxed);
      tried_below = std::min(req_.count, claimed);
      for (size_t t = 0; t < st_.positions.size(); t++)
        tried_below =
            std::min(tried_below,
                     st_.waiting[t] ? claimed : st_.positions[t].load(std::memory_order_acquire));
      while (!st_.pending.empty() && st_.pending.begin()->first < tried_below &&
             (req_.max_results == 0 || st_.reported < req_.max_results)) {
        ready.emplace_back(*st_.pending.begin());
        st_.pending.erase(st_.pending.begin());
        st_.reported++;
      }
      if (!ready.empty()) st_.changed.notify_all();
    }
    for (const auto &[offset, digest] : ready) {
      last_hit_ = offset;
      if (callbacks_.hit) callbacks_.hit({static_cast<uint32_t>(req_.start + offset), digest});
    }
    return tried_below;
  }

  // Progress, the cancellation check and the hits found so far, about ten
  // times a second.
  void tick() {
    last_tick_ = clock_type::now();
    report();
    if (callbacks_.progress)
      callbacks_.progress(st_.tried.load(std::memory_order_relaxed), elapsed());
    if (callbacks_.cancelled && !st_.cancelled.load(std::memory_order_relaxed) &&
        callbacks_.cancelled())
      st_.cancelled.store(true, std::memory_order_relaxed);
  }

  // The calling thread's wait for room: it reports what it can, then waits
  // for another thread to move or for its next tick.
  void report_while_full(std::unique_lock<std::mutex> &lock) {
    const uint64_t seen = st_.events;
    lock.unlock();
    if (clock_type::now() - last_tick_ >= req_.tick)
      tick();
    else
      report();
    lock.lock();
    st_.changed.wait_for(lock, poll_, [&] {
      return st_.events != seen || st_.pending.size() < kHeldHits || stopping(req_, st_);
    });
  }

  // Once its own claims are done: reports as the others move, ticks
  // between.
  void wait_for_workers() {
    std::unique_lock lock(st_.mutex);
    while (st_.running > 0) {
      const uint64_t seen = st_.events;
      const bool moved =
          st_.changed.wait_for(lock, poll_, [&] { return st_.running == 0 || st_.events != seen; });
      lock.unlock();
      if (!moved || clock_type::now() - last_tick_ >= req_.tick)
        tick();
      else
        report();
      lock.lock();
    }
  }

  search_result result(uint64_t tried_below) const {
    search_result r{};
    r.hits = st_.reported;
    r.tried = st_.tried.load();
    r.seconds = elapsed();
    uint64_t resume;
    if (req_.max_results != 0 && r.hits == req_.max_results) {
      r.outcome = search_result::found;
      resume = last_hit_ + 1;
    } else {
      resume = st_.past_skipped(tried_below);
      r.outcome = resume < req_.count ? search_result::interrupted
                  : r.hits > 0        ? search_result::found
                                      : search_result::exhausted;
    }
    r.resume = req_.start + resume;
    for (const skipped &k : st_.skip)
      if (k.begin >= resume) r.skip.push_back(nonces_of(req_, k));
    return r;
  }

  const search_request &req_;
  const search_callbacks &callbacks_;
  shared_state st_;
  const clock_type::time_point t0_;
  // The longest timed wait: the tick, at least a millisecond.
  const clock_type::duration poll_;
  clock_type::time_point last_tick_ = clock_type::now();
  uint64_t last_hit_ = 0;
};

}  // namespace

std::vector<nonce_range> skipped_ranges(const search_request &req) {
  std::vector<nonce_range> out;
  for (const skipped &k : skipped_offsets(req)) out.push_back(nonces_of(req, k));
  return out;
}

search_result run_search(const search_request &req, const search_callbacks &callbacks) {
  search_run run(req, callbacks);
  return run.run();
}

}  // namespace halvo_services
