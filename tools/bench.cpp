/*
 * Worker threads drive digest_range over one shared model, either counting the batches finished up
 * to a common deadline or folding a fixed nonce range into one 32-byte XOR. Each worker keeps its
 * running state on its own stack and hands over the result once, at the end, so the loops need no
 * lock.
 */
#include "bench.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "digests.h"

namespace halvo_tool {
namespace {

using clock_type = std::chrono::steady_clock;

const unsigned char kZeroSeed[32] = {};

// Batches must end exactly where the check range ends; otherwise the last one would fold digests
// past it into the XOR.
static_assert(kCheckNonces % kBatch == 0);

}  // namespace

throughput measure_throughput(const halvo_model &model, int threads, double seconds,
                              evaluator how) {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> total{0};
  // A plain variable, set after the workers start but before the release store to `go`; their
  // acquire load of `go` is what lets them read it without a race.
  clock_type::time_point deadline;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      unsigned char digests[kBatch * 32];
      // Threads keep to separate nonces so that none repeats another's work.
      uint32_t nonce = static_cast<uint32_t>(t) << 24;
      uint64_t n = 0;
      // The clock is read after a batch, so even a zero duration gives one batch per thread; the
      // overrun counts in the wall time too.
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
        // With i = 33, byte 1 of the second digest goes into acc[1].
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
