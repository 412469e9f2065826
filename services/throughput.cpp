/*
 * Times digest evaluation on several threads, and folds the digests of a fixed set of nonces into
 * one check value. measure_throughput lets every worker seek its workspace before a common start,
 * and each adds its own counts to the totals under a lock when its loop ends. With a probe, a
 * worker alternates between evaluating and probing and times the two apart. check_xor gives the
 * same value for any number of threads, as XOR does not depend on order.
 */
#include "throughput.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "claims.h"

namespace halvo_services {
namespace {

using clock_type = std::chrono::steady_clock;

const unsigned char kZeroSeed[32] = {};

// check_xor computes a full batch from each claim's start and ignores its end, so the last claim
// must be whole too.
static_assert(kCheckNonces % kBatch == 0);

}  // namespace

throughput measure_throughput(const halvo_model &model, int threads, double seconds, evaluator how,
                              uint64_t (*probe)(uint64_t rounds, uint64_t *multiply_adds)) {
  std::atomic<bool> go{false}, failed{false};
  std::mutex lock;
  std::exception_ptr failure;  // a thread's, under the lock
  uint64_t total = 0, adds = 0;
  clock_type::duration evaluating{}, probing{};
  // Needs no atomic: it is written before the release store to `go` and read after the acquire
  // load that sees it.
  clock_type::time_point deadline;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      // A thread without memory for its workspace stops the others and
      // fails the run.
      halvo::workspace *ws = nullptr;
      // An exception that left the thread's function would end the process, so it is kept for the
      // calling thread to rethrow.
      try {
        ws = &fitted_workspace(model, how);
      } catch (...) {
        const std::lock_guard hold(lock);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (ws == nullptr) return;
      unsigned char digests[kBatch * 32];
      // Threads keep to separate nonces so that none repeats another's work.
      uint32_t nonce = static_cast<uint32_t>(t) << 24;
      uint64_t n = 0, a = 0;
      clock_type::duration e{}, p{};
      for (;;) {
        const auto t0 = clock_type::now();
        digest_range(model, kZeroSeed, nonce, kBatch, digests, *ws, how);
        auto now = clock_type::now();
        nonce += kBatch, n += kBatch, e += now - t0;
        if (probe != nullptr) {
          // Runs of about 5 us, long beside a reading of the clock.
          const auto t1 = now, until = now + (now - t0) / 16;
          do probe(uint64_t{1} << 12, &a);
          while ((now = clock_type::now()) < until);
          p += now - t1;
        }
        // Tested after the work, so a thread that has its workspace completes at least one batch
        // even when `seconds` is 0.
        if (now >= deadline || failed.load(std::memory_order_relaxed)) break;
      }
      const std::lock_guard hold(lock);
      total += n, adds += a, evaluating += e, probing += p;
    });
  }
  const auto t0 = clock_type::now();
  deadline =
      t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  for (std::thread &w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
  if (probe == nullptr)
    return {threads, total, std::chrono::duration<double>(clock_type::now() - t0).count()};
  const auto mean = [&](clock_type::duration d) {
    return std::chrono::duration<double>(d).count() / threads;
  };
  // The adds of all threads over the mean time of one give the joint rate: two threads with 100
  // adds in 1 s each make 200 / 1 = 200 a second.
  return {threads, total, mean(evaluating), static_cast<double>(adds) / mean(probing)};
}

std::array<unsigned char, 32> check_xor(const halvo_model &model, int threads, evaluator how) {
  std::mutex lock;
  std::array<unsigned char, 32> x{};
  run_claims({threads, kCheckNonces, kBatch}, [&](uint64_t begin, uint64_t) {
    unsigned char digests[kBatch * 32];
    digest_range(model, kZeroSeed, static_cast<uint32_t>(begin), kBatch, digests,
                 fitted_workspace(model, how), how);
    // Digests lie end to end, so byte 33 is byte 1 of the second and goes into acc[1]. Folding
    // locally takes the lock once a claim.
    std::array<unsigned char, 32> acc{};
    for (uint32_t i = 0; i < kBatch * 32; i++) acc[i % 32] ^= digests[i];
    const std::lock_guard hold(lock);
    for (size_t i = 0; i < 32; i++) x[i] ^= acc[i];
  });
  return x;
}

}  // namespace halvo_services
