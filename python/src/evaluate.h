// The evaluating calls of Model, on raw buffers and a reader of the model:
// each is entered with the GIL held and releases it for the evaluation,
// spread over `threads` threads when there is enough work. On Python's
// main thread the GIL is taken back about ten times a second to run the
// signal handlers: one that raises (KeyboardInterrupt) stops the call and
// its exception is raised once every thread has returned. A model found
// cut short throws model_cut instead.
#ifndef HALVO_PY_EVALUATE_H
#define HALVO_PY_EVALUATE_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared_model.h"

namespace halvo_py {

using halvo_services::shared_model;

// out = the digest of seed and nonce.
void digest(const shared_model::reader &r, const unsigned char *seed, uint32_t nonce,
            unsigned char *out);

// out[32*i ..] = the digest of nonce first + i, for i < count;
// first + count must not pass 2^32.
void digest_range(const shared_model::reader &r, const unsigned char *seed, uint32_t first,
                  uint64_t count, unsigned char *out, int threads);

// ok[i] = whether the digest of seeds + stride*i and nonces[i] is
// digests[32*i ..].
void verify_pairs(const shared_model::reader &r, const unsigned char *seeds, size_t stride,
                  const uint32_t *nonces, const unsigned char *digests, size_t count, bool *ok,
                  int threads);

// The smallest nonce of [start, start + count) whose digest has its lowest
// zero_bits bits zero, the same for any number of threads.
std::optional<uint32_t> search(const shared_model::reader &r, const unsigned char *seed,
                               uint32_t start, uint64_t count, int zero_bits, int threads);

}  // namespace halvo_py

#endif
