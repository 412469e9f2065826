// The one place where search and bench evaluate. Both hand it runs of
// consecutive nonces, so an evaluator that serves several nonces per pass
// over the weights drops in here.
#ifndef HALVO_TOOLS_DIGESTS_H
#define HALVO_TOOLS_DIGESTS_H

#include <cstdint>

#include "halvo.h"

namespace halvo_tool {

// Nonces per call in search and bench; small, so that a stop request or a
// found nonce is noticed quickly.
inline constexpr uint32_t kBatch = 8;

// out[32*i .. 32*i+31] = the digest of nonce first + i, for i < count.
// first + count - 1 must not pass 2^32 - 1.
inline void digest_range(const halvo_model &model, const unsigned char *seed, uint32_t first,
                         uint32_t count, unsigned char *out) {
  for (uint32_t i = 0; i < count; i++) halvo_eval(&model, seed, first + i, out + 32 * i);
}

}  // namespace halvo_tool

#endif
