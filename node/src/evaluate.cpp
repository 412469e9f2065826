#include "evaluate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "eval/eval.h"
#include "evaluator.h"
#include "search.h"

namespace halvo_node {
namespace {

constexpr auto kBatch = static_cast<uint64_t>(halvo::batch_size);
// Claims of a few batches: small enough to share out evenly, large enough
// to cost nothing to hand out.
constexpr uint64_t kClaim = 8 * kBatch;

// Runs body(begin, end) over claims of [0, count) on up to `threads`
// threads, the calling thread among them, until the work or the model
// gives out. The first exception a thread meets is rethrown here.
template <typename Body>
void share_out(const shared_model::reader &r, uint64_t count, int threads, Body body) {
  std::atomic<uint64_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  const auto work = [&] {
    try {
      for (;;) {
        const uint64_t begin = next.fetch_add(kClaim, std::memory_order_relaxed);
        if (begin >= count || r.cut()) return;
        body(begin, std::min(begin + kClaim, count));
      }
    } catch (...) {
      const std::lock_guard lock(error_lock);
      if (!error) error = std::current_exception();
      next.store(count, std::memory_order_relaxed);
    }
  };
  const uint64_t useful = (count + kClaim - 1) / kClaim;
  const auto helpers =
      static_cast<int>(std::min<uint64_t>(useful, static_cast<uint64_t>(threads))) - 1;
  std::vector<std::thread> pool;
  try {
    for (int t = 0; t < helpers; t++) pool.emplace_back(work);
  } catch (const std::system_error &) {
    // No more threads to be had: those started share the work.
  }
  work();
  for (std::thread &t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// The pairs' seeds are copied into the list, so that the caller's buffers
// are only read.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out) {
  std::vector<halvo::seed_nonce> pairs(std::min<size_t>(count, kBatch));
  for (size_t i = 0; i < count; i += kBatch) {
    const size_t n = std::min<size_t>(count - i, kBatch);
    for (size_t j = 0; j < n; j++) {
      std::memcpy(pairs[j].seed, seeds + stride * (i + j), 32);
      pairs[j].nonce = nonces[i + j];
    }
    halvo::batched_eval(model, pairs.data(), n, out + 32 * i,
                        halvo_services::fitted_workspace(model));
  }
}

}  // namespace

void digest_range(const shared_model::reader &r, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads) {
  share_out(r, count, threads, [&](uint64_t begin, uint64_t end) {
    halvo::batched_eval(r.model(), seed, static_cast<uint32_t>(first + begin),
                        static_cast<uint32_t>(end - begin), out + 32 * begin,
                        halvo_services::fitted_workspace(r.model()));
  });
  r.check();
}

void verify_pairs(const shared_model::reader &r, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count,
                  unsigned char *ok, int threads) {
  share_out(r, count, threads, [&](uint64_t begin, uint64_t end) {
    unsigned char scratch[kClaim * 32];
    pair_digests(r.model(), seeds + stride * begin, stride, nonces + begin, end - begin, scratch);
    for (uint64_t i = begin; i < end; i++)
      ok[i] = std::memcmp(scratch + 32 * (i - begin), digests + 32 * i, 32) == 0;
  });
  r.check();
}

std::optional<uint32_t> search(const shared_model::reader &r, const unsigned char *seed,
                               uint32_t start, uint64_t count, int zero_bits, int threads,
                               const std::function<bool()> &stop, bool *stopped) {
  halvo_services::search_request req{};
  req.model = &r.model();
  std::memcpy(req.seed.data(), seed, 32);
  req.start = start;
  req.count = count;
  req.zero_bits = zero_bits;
  req.max_results = 1;
  req.threads = threads;
  std::optional<uint32_t> found;
  halvo_services::search_callbacks callbacks;
  callbacks.hit = [&](const halvo_services::search_hit &h) { found = h.nonce; };
  callbacks.cancelled = [&] { return r.cut() || stop(); };
  const halvo_services::search_result result = halvo_services::run_search(req, callbacks);
  r.check();
  *stopped = result.outcome == halvo_services::search_result::interrupted;
  return *stopped ? std::nullopt : found;
}

}  // namespace halvo_node
