// The evaluations behind the asynchronous calls, on a number of threads of
// their own: ranges of nonces, lists of shares to check and the nonce
// search. Each stops early once the model is found cut short (the caller
// then reports that) and once asked to stop (the result is then unused).
#ifndef HALVO_NODE_EVALUATE_H
#define HALVO_NODE_EVALUATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "shared_model.h"

namespace halvo_node {

// out[32*i .. 32*i + 32) = the digest of nonce first + i, for i < count;
// first + count - 1 must not pass 2^32 - 1.
void digest_range(const shared_model::reader &r, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads, const std::atomic<bool> &stop);

// ok[i] = whether digests + 32*i is the digest of seeds + stride*i and
// nonces[i]; a stride of 0 gives every pair the same seed. The pairs go
// through the batched evaluator, whatever their seeds.
void verify_pairs(const shared_model::reader &r, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count,
                  unsigned char *ok, int threads, const std::atomic<bool> &stop);

// The smallest nonce of start .. start + count - 1 whose digest has its
// lowest zero_bits bits zero, through the tool's search runner; nothing
// when none does or when `stop` ended the search first (*stopped tells).
std::optional<uint32_t> search(const shared_model::reader &r, const unsigned char *seed,
                               uint32_t start, uint64_t count, int zero_bits, int threads,
                               const std::function<bool()> &stop, bool *stopped);

}  // namespace halvo_node

#endif
