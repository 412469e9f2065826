#include "digest_calls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "claims.h"
#include "evaluator.h"
#include "search.h"

namespace halvo_services {

uint64_t call_claim() {
  return 8 * uint64_t{kBatch};
}

void single_digest(const halvo_model &model, const unsigned char *seed, uint32_t nonce,
                   unsigned char *out) {
  digest_range(model, seed, nonce, 1, out, fitted_workspace(model, evaluator::single),
               evaluator::single);
}

bool range_digests(const halvo_model &model, const unsigned char *seed, uint32_t first,
                   uint64_t count, unsigned char *out, int threads,
                   const std::function<bool()> &poll) {
  return run_claims({threads, count, call_claim(), poll}, [&](uint64_t begin, uint64_t end) {
    digest_range(model, seed, static_cast<uint32_t>(first + begin),
                 static_cast<uint32_t>(end - begin), out + 32 * begin, fitted_workspace(model));
  });
}

// The list holds copies of the seeds, so that the caller's buffers are only
// read; it is the thread's, kept from call to call.
void pair_digests(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, size_t count, unsigned char *out) {
  thread_local std::vector<halvo::seed_nonce> pairs;
  if (pairs.size() < kBatch) pairs.resize(kBatch);
  halvo::workspace &ws = fitted_workspace(model);
  for (size_t i = 0; i < count; i += kBatch) {
    const size_t n = std::min<size_t>(count - i, kBatch);
    for (size_t j = 0; j < n; j++) {
      std::memcpy(pairs[j].seed, seeds + stride * (i + j), 32);
      pairs[j].nonce = nonces[i + j];
    }
    digest_pairs(model, pairs.data(), n, out + 32 * i, ws);
  }
}

bool verify_pairs(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count,
                  unsigned char *ok, int threads, const std::function<bool()> &poll) {
  return run_claims({threads, count, call_claim(), poll}, [&](uint64_t begin, uint64_t end) {
    // The digests of one claim, kept by the thread from call to call.
    thread_local std::vector<unsigned char> scratch;
    scratch.resize(32 * call_claim());
    pair_digests(model, seeds + stride * begin, stride, nonces + begin, end - begin,
                 scratch.data());
    for (uint64_t i = begin; i < end; i++)
      ok[i] = std::memcmp(scratch.data() + 32 * (i - begin), digests + 32 * i, 32) == 0;
  });
}

std::optional<uint32_t> first_hit(const halvo_model &model, const unsigned char *seed,
                                  uint32_t start, uint64_t count, int zero_bits, int threads,
                                  const std::function<bool()> &cancelled, bool *stopped,
                                  const std::atomic<bool> *stop) {
  *stopped = false;
  if (count == 0) return std::nullopt;
  search_request req{};
  req.model = &model;
  std::memcpy(req.seed.data(), seed, req.seed.size());
  req.start = start;
  req.count = count;
  req.zero_bits = zero_bits;
  req.max_results = 1;
  req.threads = threads;
  req.stop = stop;
  std::optional<uint32_t> found;
  search_callbacks callbacks;
  callbacks.hit = [&](const search_hit &h) { found = h.nonce; };
  callbacks.cancelled = cancelled;
  const search_result r = run_search(req, callbacks);
  *stopped = r.outcome == search_result::interrupted;
  return *stopped ? std::nullopt : found;
}

}  // namespace halvo_services
