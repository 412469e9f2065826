// The evaluating calls of Model, on raw buffers: each is entered with the
// GIL held and releases it for the evaluation, spread over `threads`
// threads when there is enough work.
#ifndef HALVO_PY_EVALUATE_H
#define HALVO_PY_EVALUATE_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "halvo.h"

namespace halvo_py {

// out[32*i ..] = the digest of nonce first + i, for i < count;
// first + count must not pass 2^32.
void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads);

// ok[i] = whether the digest of seeds + stride*i and nonces[i] is
// digests[32*i ..].
void verify_pairs(const halvo_model &model, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count, bool *ok,
                  int threads);

// The smallest nonce of [start, start + count) whose digest has its lowest
// zero_bits bits zero, the same for any number of threads.
std::optional<uint32_t> search(const halvo_model &model, const unsigned char *seed, uint32_t start,
                               uint64_t count, int zero_bits, int threads);

}  // namespace halvo_py

#endif
