/*
 * Runs digest work on several threads: the nonce search, a timed throughput measurement and a XOR
 * checksum over a fixed nonce range. Search and checksum hand out work through an atomic counter,
 * while the measurement gives threads separate starting nonces. In a search, workers share the
 * smallest match so far, and the calling thread reports progress until the last one leaves.
 * Signals reach the search only through one flag, polled between batches, so catch_interrupts must
 * come first if they are to end it gracefully.
 */
#include "runs.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo_tool {
namespace {

std::atomic<bool> stop_requested{false};
// A signal handler may use an atomic only if it is lock-free; a lock could already be held by the
// thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  stop_requested.store(true, std::memory_order_relaxed);
}

// Nonces a thread claims at a time, whole batches. Claims go out in
// increasing order, so once a match is known every smaller nonce is claimed
// by some thread, and each thread finishes its claim up to the match before
// it stops.
constexpr uint64_t kChunk = 2 * kBatch;
// Larger than any real offset, which stays below 2^32, so comparisons with best stop nobody before
// the first match.
constexpr uint64_t kNone = UINT64_MAX;

// Offsets count from the request's start and are 64 bits wide, because a full range holds 2^32
// nonces. The mutex guards running; the atomics need no lock.
struct shared_state {
  std::atomic<uint64_t> next{0};      // offset from start of the next claim
  std::atomic<uint64_t> best{kNone};  // smallest matching offset so far
  std::atomic<uint64_t> tried{0};
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

// A failed exchange reloads cur, so the loop ends once best is no larger than offset. If threads
// offer 700 and 500, 500 remains whichever comes first.
void lower_to(std::atomic<uint64_t> &best, uint64_t offset) {
  uint64_t cur = best.load(std::memory_order_relaxed);
  while (offset < cur && !best.compare_exchange_weak(cur, offset, std::memory_order_relaxed)) {
  }
}

void search_worker(const search_request &req, uint64_t range, shared_state &st) {
  unsigned char digests[kBatch * 32];
  for (;;) {
    const uint64_t begin = st.next.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= range || begin >= st.best.load(std::memory_order_relaxed)) return;
    const uint64_t end = std::min(begin + kChunk, range);
    for (uint64_t o = begin; o < end; o += kBatch) {
      // A batch that begins below the best match is still computed, since it may hold a smaller
      // one.
      if (interrupted() || o >= st.best.load(std::memory_order_relaxed)) return;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, end - o));
      digest_range(*req.model, req.seed.data(), static_cast<uint32_t>(req.start + o), n, digests);
      st.tried.fetch_add(n, std::memory_order_relaxed);
      for (uint32_t i = 0; i < n; i++) {
        if (has_zero_bits(digests + 32 * i, req.zero_bits)) {
          // Every later nonce of this thread is larger than this one.
          lower_to(st.best, o + i);
          return;
        }
      }
    }
  }
}

using clock_type = std::chrono::steady_clock;

const unsigned char kZeroSeed[32] = {};

// check_xor claims whole batches, so a remainder would carry its last batch past kCheckNonces.
static_assert(kCheckNonces % kBatch == 0);

}  // namespace

// Prefers the CPUs this process may run on to those in the machine. The fallback may report 0 for
// unknown, which becomes 1.
int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Without SA_RESTART, a blocking system call can return early with EINTR instead of resuming. The
// handlers stay installed, so repeated signals just set the flag again.
void catch_interrupts() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool interrupted() {
  return stop_requested.load(std::memory_order_relaxed);
}

// Checks whole bytes, then the low bits of the next: for 12, byte 0 must be zero and byte 1 is
// masked with 0x0f. Testing rest first avoids reading byte 32 when all 256 bits are asked for.
bool has_zero_bits(const unsigned char *digest, int zero_bits) {
  int k = 0;
  for (; k + 8 <= zero_bits; k += 8)
    if (digest[k / 8] != 0) return false;
  const int rest = zero_bits - k;
  return rest == 0 || (digest[k / 8] & ((1u << rest) - 1)) == 0;
}

search_result run_search(const search_request &req,
                         const std::function<void(uint64_t, double)> &monitor) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The search ends at nonce 2^32 - 1 and doesn't wrap: a start of 4294967290 leaves 6 nonces.
  const uint64_t range = (uint64_t{1} << 32) - req.start;
  shared_state st;
  // Set before any thread starts, so an early finisher can't bring the count to zero while others
  // are still to be launched.
  st.running = req.threads;
  std::vector<std::thread> workers;
  for (int t = 0; t < req.threads; t++) {
    workers.emplace_back([&] {
      search_worker(req, range, st);
      std::lock_guard lock(st.mutex);
      st.running--;
      st.done.notify_all();
    });
  }
  {
    std::unique_lock lock(st.mutex);
    while (
        !st.done.wait_for(lock, std::chrono::milliseconds(500), [&] { return st.running == 0; })) {
      // Workers need this mutex to sign off, so it is released while the monitor runs.
      lock.unlock();
      monitor(st.tried.load(std::memory_order_relaxed), elapsed());
      lock.lock();
    }
  }
  for (std::thread &w : workers) w.join();

  search_result r{};
  r.tried = st.tried.load();
  r.seconds = elapsed();
  const uint64_t best = st.best.load();
  // Tested before best, because interrupted workers may have left smaller nonces untried and a
  // match need not be the smallest. The flag is never cleared here, so later searches in the
  // process also end as interrupted.
  if (interrupted()) {
    r.outcome = search_result::interrupted;
  } else if (best == kNone) {
    r.outcome = search_result::exhausted;
  } else {
    r.outcome = search_result::found;
    r.nonce = static_cast<uint32_t>(req.start + best);
    // Workers publish only the offset, so the winning digest is computed again.
    digest_range(*req.model, req.seed.data(), r.nonce, 1, r.digest.data());
  }
  return r;
}

// Threads wait at a gate so that starting them isn't timed. The release store to go makes the
// deadline, written just before it, visible to them. Each runs at least one batch, even for zero
// seconds, and the wall time includes batches that overrun the deadline, matching the digests
// counted.
throughput measure_throughput(const halvo_model &model, int threads, double seconds,
                              evaluator how) {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> total{0};
  clock_type::time_point deadline;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      unsigned char digests[kBatch * 32];
      // Threads keep to separate nonces so that none repeats another's work.
      uint32_t nonce = static_cast<uint32_t>(t) << 24;
      uint64_t n = 0;
      do {
        digest_range(model, kZeroSeed, nonce, kBatch, digests, how);
        nonce += kBatch;
        n += kBatch;
      } while (clock_type::now() < deadline);
      total.fetch_add(n, std::memory_order_relaxed);
    });
  }
  const auto t0 = clock_type::now();
  deadline =
      t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  for (std::thread &w : workers) w.join();
  const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
  return {threads, total.load(), wall};
}

// XOR ignores order, so the result doesn't depend on the thread count or on who claims which
// batch. Threads write only their own slot of partial, read after the joins.
std::array<unsigned char, 32> check_xor(const halvo_model &model, int threads, evaluator how) {
  std::atomic<uint32_t> next{0};
  std::vector<std::array<unsigned char, 32>> partial(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      unsigned char digests[kBatch * 32];
      std::array<unsigned char, 32> acc{};
      for (;;) {
        const uint32_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (first >= kCheckNonces) break;
        digest_range(model, kZeroSeed, first, kBatch, digests, how);
        for (uint32_t i = 0; i < kBatch * 32; i++) acc[i % 32] ^= digests[i];
      }
      partial[static_cast<size_t>(t)] = acc;
    });
  }
  for (std::thread &w : workers) w.join();
  std::array<unsigned char, 32> x{};
  for (const auto &p : partial)
    for (size_t i = 0; i < 32; i++) x[i] ^= p[i];
  return x;
}

}  // namespace halvo_tool
